#include "storage/storage_page.h"

#include <boost/describe/class.hpp>
#include <string>
#include <utility>
#include <vector>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/modes.h"
#include "http/handler.h"
#include "storage/disk_objects.h"
#include "storage/s3_objects.h"
#include "storage/settings.h"
#include "web/page.h"

namespace {

constexpr const char* kTitle = "Cloud storage";
constexpr const char* kMembersNoDisk =
    "Members cannot use this host’s disk. Pick Storj or another S3.";
constexpr const char* kKeysRequired = "Bucket, access key, and secret key are required.";
constexpr const char* kUnreachable = "Could not reach that cloud: ";
constexpr const char* kNoPersonalBucket = "your S3 · not Tarvix disk";

// What the form shows of a bucket configuration. The secret key has no field here at all, so no
// template can print it, whatever it asks for.
struct s3Shown {
    std::string Provider;
    std::string Endpoint;
    std::string Region;
    std::string Bucket;
    std::string AccessKey;
    std::string PublicBase;
    bool Secure = false;
    bool PathStyle = false;
    std::string Kind;
};
BOOST_DESCRIBE_STRUCT(s3Shown, (),
                      (Provider, Endpoint, Region, Bucket, AccessKey, PublicBase, Secure, PathStyle,
                       Kind))

// A preset as a choice of the form: templates cannot compare, so the chosen one says so itself.
struct presetChoice : StoragePreset {
    bool Checked = false;
};
BOOST_DESCRIBE_STRUCT(presetChoice, (StoragePreset), (Checked))

struct groupChoice {
    std::string Kind;
    std::string Title;
    std::string Blurb;
    std::vector<presetChoice> Presets;
};
BOOST_DESCRIBE_STRUCT(groupChoice, (), (Kind, Title, Blurb, Presets))

// The form's state: an empty provider is shown as the default choice of the mode.
s3Shown shownConfig(const S3Config& cfg, bool personal) {
    s3Shown s{cfg.Provider,   cfg.Endpoint, cfg.Region,    cfg.Bucket, cfg.AccessKey,
              cfg.PublicBase, cfg.Secure,   cfg.PathStyle, cfg.Kind};
    if (s.Provider.empty()) {
        s.Provider = personal ? "storj" : "local";
        s.Kind = personal ? "decentralized" : "local";
    }
    return s;
}

std::vector<groupChoice> groupChoices(bool personal, const std::string& provider) {
    std::vector<groupChoice> out;
    for (const StorageGroup& g : StorageGroupsFor(personal)) {
        groupChoice c{g.Kind, g.Title, g.Blurb, {}};
        for (const StoragePreset& p : g.Presets) {
            c.Presets.push_back(presetChoice{p, p.ID == provider});
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Shows `cfg` in the form (the secret left out) and renders the page.
void renderStorage(ResponseWriter& w, App& app, page& p, const S3Config& cfg, bool personal) {
    s3Shown shown = shownConfig(cfg, personal);
    p.Groups = groupChoices(personal, shown.Provider);
    p.S3 = std::move(shown);
    render(w, app, "storage.html", p);
}

// The bucket the page starts from: the member's own in personal mode; else the site's saved one,
// else the one of the S3_* settings, else none.
S3Config currentConfig(const Settings& settings, bool personal, const std::string& username) {
    if (personal) {
        return loadUserS3(username).value_or(S3Config{});
    }
    if (auto saved = loadSavedS3(); saved && !saved->Bucket.empty()) {
        return *saved;
    }
    if (auto env = S3ConfigFrom(settings.start.s3)) {
        env->Kind = KindForProvider(env->Provider);
        return *env;
    }
    return {};
}

std::string okMessage(const std::string& ok, bool personal, const std::string& label) {
    if (ok == "1") {
        return personal ? "Connected. Your uploads go to your bucket, not this server’s disk."
                        : "Connected. New uploads go to " + label + ".";
    }
    if (ok == "local") {
        return "Using local storage on this server.";
    }
    if (ok == "cleared") {
        return "Your cloud keys were removed. File uploads stay blocked until you add a bucket.";
    }
    return "";
}

}  // namespace

Status handleStorage(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    // On an operator host the disk belongs to the host: members bring their own bucket, and
    // only the super user manages the site's store.
    bool personal = operatorMode() && !isSuper(*user);
    if (auto manager = personal ? user : requireManager(app, r); !manager) {
        return fail(manager.error());
    }

    page p = base(app, r, Visitor{*user, isAdmin(*user), isSuper(*user)}, kTitle, "storage");
    p.PersonalStore = personal;
    p.Presets = StoragePresets();
    S3Config current = currentConfig(*app.settings(), personal, user->Username);
    if (personal) {
        p.StoreLabel = current.Bucket.empty() ? std::string(kNoPersonalBucket)
                                              : current.Provider + " · " + current.Bucket;
    }
    p.MaskedKey = maskKey(current.SecretKey);
    p.OK = okMessage(r.query("ok"), personal, p.StoreLabel);

    if (r.method != "POST") {
        renderStorage(w, app, p, current, personal);
        return {};
    }

    std::string provider = r.formValue("provider");
    if (r.formValue("action") == "disconnect" || provider == "local") {
        if (personal) {
            if (auto cleared = clearUserS3(user->Username); !cleared) {
                p.Error = cleared.error().message;
                renderStorage(w, app, p, current, personal);
                return {};
            }
            redirect(w, r, "/storage?ok=cleared", 303);
            return {};
        }
        clearSavedS3();
        auto disk = NewDiskObjects();
        if (!disk) {
            p.Error = disk.error().message;
            renderStorage(w, app, p, current, personal);
            return {};
        }
        applyStore(app, *disk, kDiskLabel);
        redirect(w, r, "/storage?ok=local", 303);
        return {};
    }

    S3Config cfg = s3FromForm(provider, r.formValue("endpoint"), r.formValue("region"),
                              r.formValue("bucket"), r.formValue("access_key"),
                              r.formValue("secret_key"), r.formValue("public_base"), current);
    if (personal && (cfg.Provider == "local" || cfg.Kind == "local")) {
        p.Error = kMembersNoDisk;
        renderStorage(w, app, p, cfg, personal);
        return {};
    }
    if (cfg.Bucket.empty() || cfg.AccessKey.empty() || cfg.SecretKey.empty()) {
        p.Error = kKeysRequired;
        renderStorage(w, app, p, cfg, personal);
        return {};
    }
    // Connecting first means nothing is saved that uploads could not use; the check also makes
    // the bucket when it does not exist yet.
    auto connected =
        personal ? connectUserS3(r.ctx, cfg, app.settings()->upstreams) : connectS3(r.ctx, cfg);
    if (!connected) {
        p.Error = kUnreachable + connected.error().message;
        renderStorage(w, app, p, cfg, personal);
        return {};
    }
    if (personal) {
        // The connection is not kept: each upload connects again with the saved keys.
        if (auto saved = saveUserS3(user->Username, cfg); !saved) {
            p.Error = saved.error().message;
            renderStorage(w, app, p, cfg, personal);
            return {};
        }
    } else {
        if (auto saved = saveS3Config(cfg); !saved) {
            p.Error = saved.error().message;
            renderStorage(w, app, p, cfg, personal);
            return {};
        }
        applyStore(app, connected->store, connected->label);
    }
    redirect(w, r, "/storage?ok=1", 303);
    return {};
}
