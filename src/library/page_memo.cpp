/*
 * Reuses the HTML of a page when an equal record is rendered again. renderMemo writes the template
 * name and the page record into one byte string, looks that up in the process's PageMemo, and on a
 * miss renders the page and stores the result under the same string. The Fingerprint writer walks
 * the record by its described members, so what it leaves out cannot tell two pages apart. Request
 * threads share the memo behind one mutex, while each has its own key buffer.
 */
#include "library/page_memo.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "app/app.h"
#include "common/log.h"
#include "http/http_error.h"
#include "web/binder.h"
#include "web/templates.h"

namespace {

using binder_detail::isOptional;
using binder_detail::isVector;

template <class T>
struct isMap : std::false_type {};
template <class K, class V, class C, class A>
struct isMap<std::map<K, V, C, A>> : std::true_type {};

class Fingerprint {
public:
    explicit Fingerprint(std::string& buffer) : out(buffer) {}

    bool seeThrough = true;  // false once a value is met that cannot be written out
    std::string& out;

    // Raw bytes in the machine's own order, which is enough because fingerprints are compared only
    // within this process.
    void number(std::uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
    // The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
    // otherwise give the same bytes.
    void text(std::string_view s) {
        // One append per field: the length (4 bytes; a page field is never 4 GiB) and the text.
        const auto n = static_cast<std::uint32_t>(s.size());
        const std::size_t at = out.size();
        out.resize(at + sizeof n + s.size());
        std::memcpy(out.data() + at, &n, sizeof n);
        std::memcpy(out.data() + at + sizeof n, s.data(), s.size());
    }

    template <class T>
    void value(const T& v) {
        if constexpr (std::is_same_v<T, std::string>) {
            text(v);
        } else if constexpr (std::is_same_v<T, SafeScript>) {
            text(v.text);
        } else if constexpr (std::is_same_v<T, Bound>) {
            // Once false it stays false. The walk goes on, but fingerprintInto then reports
            // failure and the page is rendered without the memo.
            seeThrough = seeThrough && !v.has_value();
        } else if constexpr (std::is_integral_v<T>) {
            number(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_floating_point_v<T>) {
            double d = v;
            out.append(reinterpret_cast<const char*>(&d), sizeof d);
        } else if constexpr (isOptional<T>::value) {
            // The flag is written even when empty, so an absent value differs from one that is
            // present but zero or blank.
            number(v.has_value());
            if (v) {
                value(*v);
            }
        } else if constexpr (isVector<T>::value || isMap<T>::value) {
            // The count marks where one list ends and the next begins. A std::map is walked in key
            // order, so equal maps give equal bytes however they were filled; its elements take
            // the first/second branch below.
            number(v.size());
            for (const auto& element : v) {
                value(element);
            }
        } else if constexpr (requires {
                                 v.first;
                                 v.second;
                             }) {
            value(v.first);
            value(v.second);
        } else {
            using Members =
                boost::describe::describe_members<T, boost::describe::mod_public |
                                                         boost::describe::mod_inherited>;
            // Reaches public members, inherited ones too, that the type lists with Boost.Describe.
            // A field shown by a template but missing from that list would let two different pages
            // share one fingerprint, so new fields must be added there.
            boost::mp11::mp_for_each<Members>([&](auto m) { value(v.*m.pointer); });
        }
    }
};

bool fingerprintInto(std::string& out, const std::string& templateName, const page& p) {
    // clear() leaves the string's memory in place, which lets renderMemo's buffer be reused.
    out.clear();
    Fingerprint f(out);
    f.text(templateName);
    f.value(p);
    return f.seeThrough;
}

}  // namespace

std::optional<std::string> pageFingerprint(const std::string& templateName, const page& p) {
    std::string out;
    if (!fingerprintInto(out, templateName, p)) {
        return std::nullopt;
    }
    return out;
}

struct PageMemo::State {
    struct Entry {
        std::string fingerprint;
        std::shared_ptr<const std::string> html;
    };
    std::mutex mu;
    std::list<Entry> entries;  // guarded by mu; most recently used first
    std::size_t bytes = 0;     // guarded by mu
    std::size_t maxBytes = 0;
};

PageMemo::PageMemo(std::size_t maxBytes) : state_(std::make_unique<State>()) {
    state_->maxBytes = maxBytes;
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it.
PageMemo::~PageMemo() = default;

std::shared_ptr<const std::string> PageMemo::find(const std::string& fingerprint) {
    std::scoped_lock lock(state_->mu);
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->fingerprint == fingerprint) {
            // splice relinks the node without copying the strings, and the iterator stays valid
            // for the return. The caller shares ownership of the page, so a later eviction cannot
            // free it while it is being sent.
            entries.splice(entries.begin(), entries, it);
            return it->html;
        }
    }
    return nullptr;
}

void PageMemo::put(std::string fingerprint, std::shared_ptr<const std::string> html) {
    const std::size_t cost = fingerprint.size() + html->size();
    std::scoped_lock lock(state_->mu);
    // A page larger than the whole budget is not kept, as it would push out all others and then
    // itself.
    if (cost > state_->maxBytes) {
        return;
    }
    auto& entries = state_->entries;
    entries.push_front({std::move(fingerprint), std::move(html)});
    state_->bytes += cost;
    // Drops from the least recently used end. With a limit of 100, entries of 50 and 40 and a new
    // one of 30, the total of 120 loses the older entry. The new one sits in front and fits by
    // itself, so the loop ends before reaching it.
    while (state_->bytes > state_->maxBytes) {
        const auto& last = entries.back();
        state_->bytes -= last.fingerprint.size() + last.html->size();
        entries.pop_back();
    }
}

std::size_t PageMemo::size() const {
    std::scoped_lock lock(state_->mu);
    return state_->entries.size();
}

void renderMemo(ResponseWriter& w, App& app, const std::string& name, const page& p) {
    // Each request thread keeps its buffer, so a large page's fingerprint is written into memory
    // already held instead of growing a new string every time.
    thread_local std::string key;
    if (!app.tpl || !app.pageMemo || !fingerprintInto(key, name, p)) {
        render(w, app, name, p);
        return;
    }
    std::shared_ptr<const std::string> html = app.pageMemo->find(key);
    if (!html) {
        auto rendered = renderPage(*app.tpl, name, p);
        // A failed render returns before put, so an error is not remembered and the next request
        // tries again.
        if (!rendered) {
            logf("render {}: {}", name, rendered.error().message);
            writeError(w, renderFailed());
            return;
        }
        html = std::make_shared<const std::string>(std::move(*rendered));
        // The key is copied, not moved, so the thread's buffer keeps its memory for the next
        // request.
        app.pageMemo->put(key, html);
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", std::to_string(html->size()));
    w.writeHeader(200);
    w.write(*html);
}
