/*
 * Signs a TV in with a short code and lets members manage their display name and signed-in
 * devices. handleTVPair() issues a code and shows it, and handlePairWait() answers whoever waits
 * for its outcome. handlePair() lets a signed-in member confirm the code: it creates a session and
 * gives the token to app.pairing, where the wait picks it up. handleAccount() lists and ends
 * sessions from the same store. After a change the browser is redirected with 303, and an ok or
 * err parameter, where there is one, picks the message of the page it then loads.
 */
#include "web/account_pages.h"

#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "accounts/bot.h"
#include "accounts/devices.h"
#include "accounts/pairing.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

// Also the hold when the form gives none; a longer request is cut to it, so 60000 becomes 25000.
constexpr std::chrono::milliseconds kLongestHold{25000};
// Counted in bytes of UTF-8, not in letters; cleanName() applies it to display names as well as
// devices.
constexpr size_t kMaxDeviceName = 60;

std::string localTime(int64_t seconds) {
    if (seconds <= 0) {
        return "—";
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string cleanName(std::string_view typed) {
    std::string name;
    // The unsigned type matters: as signed values the bytes of non-ASCII letters would be negative
    // and fail the test against 0x20.
    for (unsigned char c : trimSpace(typed)) {
        if (c >= 0x20 && c != 0x7f) {
            name.push_back(static_cast<char>(c));
        }
    }
    if (name.size() > kMaxDeviceName) {
        name.resize(kMaxDeviceName);
        // The cut may fall inside a multi-byte letter, so the trailing continuation bytes go first
        // and then their lead byte. 31 two-byte letters are 62 bytes: the cut leaves 60, and
        // dropping the last letter leaves 58. A name whose 60th byte is ASCII keeps all 60.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) {
            name.pop_back();
        }
        if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0xC0) {
            name.pop_back();
        }
    }
    return name;
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& doc) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
    w.write(scriptSafeJSON(doc.dump()));
}

// Escaping keeps the query of back inside next; otherwise an '&' in it would end the value early.
std::string loginFor(const std::string& back) { return "/login?next=" + queryEscape(back); }

// In Cinema mode the session travels in the address: the page answering a form keeps it.
std::string keepSid(const Request& r, std::string target) {
    if (!cinemaMode()) {
        return target;
    }
    const std::string token = sessionToken(r);
    if (token.empty()) {
        return target;
    }
    // So /account gets ?sid= while /account?ok=saved gets &sid= added.
    target += target.find('?') == std::string::npos ? "?" : "&";
    return target + "sid=" + queryEscape(token);
}

}  // namespace

Status handleTVPair(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Sign in with a code", "login");
    p.Robots = "noindex,nofollow";
    auto issued = app.pairing->issue(clientIP(r, *app.settings()));
    if (!issued) {
        p.Error = issued.error().message;
        render(w, app, "tv-pair.html", p);
        return {};
    }
    PairScreen s;
    s.Code = issued->code;
    // ABCDEF is shown as ABC DEF. substr(3) throws on a code shorter than three characters, so
    // issue() has to give at least that many.
    s.CodeShown = issued->code.substr(0, 3) + " " + issued->code.substr(3);
    s.Wait = issued->wait;
    s.Address = requestOrigin(r) + "/pair";
    s.Link = s.Address + "?code=" + issued->code;
    s.QR = qrSVG(s.Link);
    s.Minutes = PairingCodes::kLifetime.count();
    p.Pairing = s;
    w.header().set("Cache-Control", "no-store");
    render(w, app, "tv-pair.html", p);
    return {};
}

namespace {

// Turns the outcome of a wait into JSON for both the immediate and the detached path. In the
// detached one r carries headers alone, so nothing else of it may be relied on here.
void answerPairWait(ResponseWriter& w, const Request& r, const PairingCodes::Waited& got) {
    if (got.state == PairingCodes::Waited::Gone) {
        writeJSON(w, 410, {{"state", "expired"}});
        return;
    }
    if (got.state == PairingCodes::Waited::Waiting) {
        writeJSON(w, 200, {{"state", "waiting"}});
        return;
    }
    // Reported as waiting too, with a pause of 3000 milliseconds added for the next attempt.
    if (got.state == PairingCodes::Waited::Busy) {
        writeJSON(w, 200, {{"state", "waiting"}, {"retry_ms", 3000}});
        return;
    }
    // The TV's own session: a cookie where cookies are used, else "sid" in the address.
    setSessionCookie(w, r, got.token);
    std::string next = cinemaMode() ? "/tv?sid=" + got.token : "/tv";
    writeJSON(w, 200, {{"state", "paired"}, {"next", next}, {"device", got.deviceName}});
}

}  // namespace

Status handlePairWait(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        return fail(ErrorCode::MethodNotAllowed, "method");
    }
    if (auto form = readForm(r, "bad form"); !form) {
        return form;
    }
    const std::string secret(trimSpace(r.postFormValue("w")));
    auto hold = kLongestHold;
    if (std::string h(trimSpace(r.postFormValue("hold"))); !h.empty()) {
        char* end = nullptr;
        long ms = std::strtol(h.c_str(), &end, 10);
        // The whole text has to be a number: 12s stops strtol() at the s and is refused, as are a
        // negative value and a word without digits.
        if (end == h.c_str() || *end != '\0' || ms < 0) {
            return fail(ErrorCode::Invalid, "bad hold");
        }
        hold = std::min(kLongestHold, std::chrono::milliseconds(ms));
    }
    // A hold of 0 asks for the present state, so it is answered on the spot and nothing is
    // detached.
    if (hold.count() == 0) {
        answerPairWait(w, r, app.pairing->wait(secret, hold, &r.ctx));
        return {};
    }
    // The wait holds no thread: the answer is detached and sent once the wait is over.
    std::shared_ptr<BlockingStream> blocking;
    auto out = detachOrBlock(w, blocking);
    Context gone;
    // When the client goes away, cancelling this context ends the wait early instead of letting it
    // run for the full hold.
    out->onClose([gone] { gone.cancel(); });
    auto asked = std::make_shared<Request>();
    asked->headers = r.headers;  // what the session cookie depends on
    app.pairing->waitAsync(secret, hold, gone, [out, asked](PairingCodes::Waited got) {
        BufferedAnswer a;
        answerPairWait(a, *asked, got);
        a.sendTo(*out);
    });
    if (blocking) {
        blocking->wait(r.ctx);
    }
    return {};
}

Status handlePair(App& app, const Request& r, ResponseWriter& w) {
    const Visitor visitor = visitorFor(app, r);
    std::string typed(trimSpace(r.formValue("code")));
    if (!visitor.user) {
        // The code is escaped twice, here for the /pair address and again in loginFor(), so that
        // it survives the login and comes back with the member.
        return fail(
            seeOther(loginFor(typed.empty() ? "/pair" : "/pair?code=" + queryEscape(typed))));
    }
    page p = base(app, r, visitor, "Pair a TV", "account");
    p.Robots = "noindex,nofollow";
    PairForm form{normalizePairCode(typed), cleanName(r.formValue("name"))};
    if (r.method != "POST") {
        if (r.query("ok") == "paired") {
            p.OK = "The TV is signed in. It shows your library in a moment.";
            form.Code.clear();
        }
        p.Pairing = form;
        render(w, app, "pair.html", p);
        return {};
    }
    if (form.Name.empty()) {
        form.Name = "TV";
    }
    auto token = newToken();
    if (!token) {
        return fail(ErrorCode::Internal, "500 internal server error");
    }
    // The session exists before the TV can collect it; a refused code takes it away again.
    if (auto kept = app.sessions->put(*token, visitor.user->Username); !kept) {
        return fail(saveFailed(kept.error()));
    }
    if (!app.sessions->rename(*token, form.Name)) {
        // The device keeps the name "Browser" on the account page; the pairing itself goes on.
        logf("pair: could not name the session {}", deviceHandle(*token));
    }
    // Wrong and Limited leave the switch and go on to the removal below; Paired has to return
    // before it, or the TV would be handed a session already ended.
    switch (app.pairing->confirm(clientIP(r, *app.settings()), form.Code, *token, form.Name)) {
        case PairingCodes::Confirm::Paired:
            redirect(w, r, keepSid(r, "/pair?ok=paired"), 303);
            return {};
        case PairingCodes::Confirm::Wrong:
            p.Error = std::string(kPairWrong);
            break;
        case PairingCodes::Confirm::Limited:
            p.Error = std::string(kPairLimited);
            break;
    }
    if (auto removed = app.sessions->remove(*token); !removed) {
        return fail(saveFailed(removed.error()));
    }
    p.Pairing = form;
    render(w, app, "pair.html", p);
    return {};
}

Status handleAccount(App& app, const Request& r, ResponseWriter& w) {
    const Visitor visitor = visitorFor(app, r);
    if (!visitor.user) {
        return fail(seeOther(loginFor("/account")));
    }
    const std::string username = visitor.user->Username;
    const std::string mine = sessionToken(r);
    if (r.method == "POST") {
        const std::string action = r.formValue("action");
        if (action == "name") {
            std::string name = cleanName(r.formValue("name"));
            auto changed = app.users->modify(username, [&](User& u) {
                if (u.Name == name) {
                    return false;
                }
                u.Name = name;
                return true;
            });
            if (!changed && !isNotFound(changed.error())) {
                return fail(saveFailed(changed.error()));
            }
            redirect(w, r, keepSid(r, changed ? "/account?ok=saved" : "/account?err=not-saved"),
                     303);
            return {};
        }
        if (action == "signout") {
            const std::string handle(trimSpace(r.formValue("device")));
            // The search covers this member's sessions alone, so a handle from another account
            // matches nothing. The form names a device by a handle derived from the token, so the
            // token itself need not appear in the list.
            for (const SessionInfo& s : app.sessions->listFor(username)) {
                if (handle.empty() || deviceHandle(s.token) != handle) {
                    continue;
                }
                if (auto removed = app.sessions->remove(s.token); !removed) {
                    return fail(saveFailed(removed.error()));
                }
                // Ending one's own session clears the cookie and goes to / without keepSid(),
                // which would carry the removed token on in the address.
                if (s.token == mine) {
                    setSessionCookie(w, r, "");
                    redirect(w, r, "/", 303);
                    return {};
                }
                redirect(w, r, keepSid(r, "/account?ok=signed-out"), 303);
                return {};
            }
            redirect(w, r, keepSid(r, "/account?err=no-such-device"), 303);
            return {};
        }
        redirect(w, r, keepSid(r, "/account"), 303);
        return {};
    }
    page p = base(app, r, visitor, "Your account", "account");
    p.Robots = "noindex,nofollow";
    const std::string ok = r.query("ok");
    // The parameter is compared with fixed words, so text from the address is not shown as a
    // message; an unknown word shows none.
    p.OK = ok == "saved" ? "Display name saved." : ok == "signed-out" ? "Device signed out." : "";
    const std::string err = r.query("err");
    p.Error = err == "no-such-device" ? "That device was already signed out."
              : err == "not-saved"    ? "The display name was not changed."
                                      : "";
    std::vector<DeviceRow> rows;
    for (const SessionInfo& s : app.sessions->listFor(username)) {
        rows.push_back(DeviceRow{deviceHandle(s.token), s.name.empty() ? "Browser" : s.name,
                                 localTime(s.lastUsed), localTime(s.created), s.token == mine});
    }
    p.Devices = rows;
    render(w, app, "account.html", p);
    return {};
}
