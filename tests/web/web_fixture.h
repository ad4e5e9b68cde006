// Shared helpers of the page tests: environment isolation, temporary directories and template
// sets written on the fly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/settings.h"
#include "web/templates.h"

// Installs the start-only settings read from the given variables (a null value: unset) for one
// test, and the defaults afterwards.
class EnvGuard {
public:
    explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars = {}) {
        EnvVars env;
        for (auto [n, v] : vars) {
            if (v) {
                env[n] = v;
            }
        }
        useStartSettings(readSettings(env).start);
    }
    ~EnvGuard() { useStartSettings(readSettings({}).start); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
};

// A fresh directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvix-web-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
};

// The site's own templates, loaded the way the server loads them.
inline std::shared_ptr<TemplateSet> siteTemplates() {
    auto set = TemplateSet::load(std::string(TARVIX_SOURCE_DIR) + "/templates");
    EXPECT_TRUE(set) << set.error().message;
    return set ? *set : nullptr;
}

// The text between the first `open` and the next `close` after it ("" when absent).
inline std::string between(const std::string& s, const std::string& open,
                           const std::string& close) {
    auto a = s.find(open);
    if (a == std::string::npos) {
        return {};
    }
    a += open.size();
    auto b = s.find(close, a);
    return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

// Runs the test inside a directory (the server reads data/ relative to where it runs).
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() { std::filesystem::current_path(old_); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path old_;
};
