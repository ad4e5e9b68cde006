/*
 * Checks how variables, program arguments and an env file become process-wide state, and how the
 * mode, version and cinema host lookups read it. loadEnvFile writes into the real environment,
 * while readSettings takes variables as an argument and useStartSettings installs the result for
 * lookups such as cinemaMode(). Since that state outlives a test, EnvGuard puts variables back and
 * resets the start settings. The working directory is outside its care, so the version test
 * restores it itself.
 */
#include "app/modes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/env_file.h"
#include "app/settings.h"
#include "common/strings.h"

namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
public:
    // Each value is copied into a string before unsetenv, because the pointer from getenv need not
    // stay valid afterwards. An empty optional means the variable was unset, which differs from
    // set but empty.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    ~EnvGuard() {
        for (auto& [n, v] : saved_) {
            if (v) {
                ::setenv(n.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(n.c_str());
            }
        }
        // Goes back to the settings that an empty set of variables gives, not to those in force
        // before the guard. A guard with no names is therefore still useful for this reset alone.
        useStartSettings(readSettings({}).start);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvFile, LinesAreParsedByTheDocumentedRules) {
    // Clearing the names first matters because a value already in the environment wins over the
    // file.
    EnvGuard guard({"EF_SPACES", "EF_DQ", "EF_SQ", "EF_INNER", "EF_EMPTYQ", "EF_HASH", "EF_SET",
                    "EF_EMPTYENV", "EF_NOEQ", "EF_MIXED", "EF_EXPORT"});
    ::setenv("EF_SET", "from-env", 1);
    ::setenv("EF_EMPTYENV", "", 1);
    // The process id keeps test programs running at the same time from sharing one file.
    std::string path =
        std::filesystem::temp_directory_path() / ("envfile-" + std::to_string(::getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // loadEnvFile opens the path.
    std::ofstream(path) << "# a comment\n"
                           "\n"
                           "  EF_SPACES  =  value with spaces  \n"
                           "EF_DQ=\"double\"\n"
                           "EF_SQ='single'\n"
                           "EF_INNER=it's \"quoted\" inside\n"
                           "EF_EMPTYQ=\"\"\n"
                           "EF_HASH=a # not a comment\n"
                           "EF_SET=from-file\n"
                           "EF_EMPTYENV=from-file\n"
                           "EF_NOEQ\n"
                           "EF_MIXED=\"'both'\"\n"
                           "export EF_EXPORT=1\n";
    loadEnvFile(path);
    std::filesystem::remove(path);
    // Blanks around the name and value go, but a # inside a value stays. Quotes go only as pairs
    // around the whole value, one kind inside the other: "'both'" ends as both, while it's
    // "quoted" inside is untouched. EF_SET keeps its environment value, and EF_EMPTYENV is filled
    // because an empty variable counts as unset.
    struct Case {
        const char* name;
        const char* want;  // null: unset
    } cases[] = {
        {"EF_SPACES", "value with spaces"},
        {"EF_DQ", "double"},
        {"EF_SQ", "single"},
        {"EF_INNER", "it's \"quoted\" inside"},
        {"EF_EMPTYQ", ""},
        {"EF_HASH", "a # not a comment"},
        {"EF_SET", "from-env"},
        {"EF_EMPTYENV", "from-file"},
        {"EF_NOEQ", nullptr},
        {"EF_MIXED", "both"},
        {"EF_EXPORT", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = std::getenv(c.name);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.want) << c.name;
        }
    }
    // The word export gets no special treatment: the name is all the text before the equals sign,
    // space included. The guard does not list this name, so it is removed by hand.
    EXPECT_STREQ(std::getenv("export EF_EXPORT"), "1");
    ::unsetenv("export EF_EXPORT");
}

// The whole environment as "NAME=value" lines.
std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        out.emplace_back(*e);
    }
    // Sorted so that two snapshots compare by content and not by the order of the environ array.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EnvFile, MissingFileIsIgnored) {
    // A folder opens but does not read: it is ignored the same way.
    const std::string folder = std::filesystem::temp_directory_path();
    for (const std::string& path : {std::string("/nonexistent/.env"), folder}) {
        const auto before = environment();
        // Both streams are captured so that even a warning about the unreadable path fails the
        // test.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        loadEnvFile(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
        EXPECT_EQ(environment(), before) << path;
    }
}

TEST(Modes, FlagsFollowTheirComparisonRules) {
    EnvGuard guard({});
    // CINEMA accepts "true" but not "TRUE", while OPERATOR accepts "YES" and DESKTOP accepts
    // "True". Cinema mode brings operator mode with it, unless the desktop player is on: CINEMA=1
    // with DESKTOP=True expects op to be false. A program name containing cinema in any case of
    // letters is enough to turn that mode on.
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> args;
        bool cinema, desktop, op, tv;
    } cases[] = {
        {{}, {"tarvix"}, false, false, false, false},
        {{{"CINEMA", "TRUE"}}, {"tarvix"}, false, false, false, false},
        {{{"CINEMA", "true"}}, {"tarvix"}, true, false, true, false},
        {{{"CINEMA", "1"}, {"DESKTOP", "True"}}, {"tarvix"}, true, true, false, false},
        {{{"OPERATOR", "YES"}}, {"tarvix"}, false, false, true, false},
        {{{"OPERATOR", "yes"}, {"DESKTOP", "1"}},
         {"tarvix", "--operator"},
         false,
         true,
         false,
         false},
        {{}, {"/opt/bin/Tarvix-CINEMA"}, true, false, true, false},
        {{}, {"tarvix", "x", "-cinema"}, true, false, true, false},
        {{}, {"tarvix", "-operator"}, false, false, true, false},
        {{{"TV_ONLY", "1"}}, {"tarvix"}, false, false, false, true},
        {{{"TV_ONLY", "TRUE"}}, {"tarvix"}, false, false, false, false},
        {{}, {"tarvix", "--tv"}, false, false, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EnvVars env;
        for (auto [k, v] : c.env) {
            env[k] = v;
        }
        // Installed anew for each row, since the four lookups below take no arguments and read
        // whatever was installed last.
        useStartSettings(readSettings(env, c.args).start);
        EXPECT_EQ(cinemaMode(), c.cinema) << "case " << i;
        EXPECT_EQ(desktopPlayer(), c.desktop) << "case " << i;
        EXPECT_EQ(operatorMode(), c.op) << "case " << i;
        EXPECT_EQ(tvOnly(), c.tv) << "case " << i;
    }
}

TEST(Modes, VersionPrefersSettingThenFilesThenBuiltIn) {
    // Names no variables; it is here to drop the APP_VERSION setting installed near the end.
    EnvGuard guard({});
    auto old = std::filesystem::current_path();
    auto dir = std::filesystem::temp_directory_path() / ("version-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // VERSION is looked up relative to the working directory, so an empty folder stands for having
    // no such file.
    std::filesystem::current_path(dir);

    EXPECT_EQ(appVersion(), builtinVersion());
    std::ofstream("VERSION") << "  2.0.1 \n";
    // The file is consulted again on this call; keeping the first answer would fail here.
    EXPECT_EQ(appVersion(), "2.0.1");
    // A file holding only blanks counts as no version, so the built-in one returns.
    std::ofstream("VERSION") << "   \n";
    EXPECT_EQ(appVersion(), builtinVersion());
    useStartSettings(readSettings({{"APP_VERSION", " 3.1 "}}).start);
    EXPECT_EQ(appVersion(), "3.1");

    // Step out of the folder before deleting it, or the process would be left in a directory that
    // no longer exists.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST(Modes, CinemaHostTrimsSlashes) {
    EXPECT_EQ(cinemaHost(readSettings({})), builtinCinemaHost());
    EXPECT_EQ(cinemaHost(readSettings({{"CINEMA_URL", "  https://tv.example.org/// "}})),
              "https://tv.example.org");
    // Trimming leaves nothing of " / ", and an empty host falls back to the built-in one just as
    // an unset variable does.
    EXPECT_EQ(cinemaHost(readSettings({{"CINEMA_URL", " / "}})), builtinCinemaHost());
}

}  // namespace
