// Kills a process that is saving titles at arbitrary moments and checks that the file on disk
// always parses and holds every save that had returned.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>

#include "store/document_store.h"
#include "store/repositories.h"
#include "store/store_fixture.h"

namespace {

std::string titleID(std::uint32_t n) { return "t" + std::to_string(n); }

// Runs in the child: saves titles numbered from first on, reporting each one once save() has
// returned. Never returns.
[[noreturn]] void saveForever(const std::string& path, std::uint32_t first, int reportFd) {
    MediaJSON media(NewJSONDB(path));
    for (std::uint32_t n = first;; ++n) {
        Video v;
        v.ID = titleID(n);
        v.Title = "crash test title " + std::to_string(n);
        v.Description = std::string(200, 'x');
        v.Created = n;
        if (!media.save(v)) {
            ::_exit(2);
        }
        if (::write(reportFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
            ::_exit(3);
        }
    }
}

// Reads reports until at least `want` have arrived (or the child is gone); returns them.
std::vector<std::uint32_t> readReports(int fd, std::size_t want, bool drain) {
    std::vector<std::uint32_t> out;
    for (;;) {
        if (!drain && out.size() >= want) {
            return out;
        }
        std::uint32_t n = 0;
        ssize_t r = ::read(fd, &n, sizeof n);
        if (r == static_cast<ssize_t>(sizeof n)) {
            out.push_back(n);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return out;  // end of file: every writer is gone
    }
}

// How many temporary files of a write in progress the folder holds.
int writesInProgress(const std::string& folder) {
    int n = 0;
    for (const auto& name : TempDir::list(folder)) {
        n += name.find(".tmp-") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(JSONDBCrash, KilledWriterLeavesEveryReturnedSaveOnDisk) {
    TempDir dir;
    const std::string path = dir.file("data/store.json");
    {
        // A store of some size so that each write takes a while and kills land inside writes.
        auto db = NewJSONDB(path);
        MediaJSON media(db);
        db->write([](dbFile& d) {
            for (int i = 0; i < 3000; ++i) {
                Video v;
                v.ID = "base" + std::to_string(i);
                v.Title = std::string(100, 'b');
                d.Videos[v.ID] = v;
            }
            return true;
        });
    }

    std::mt19937 rng(20240611);
    std::set<std::uint32_t> returned;
    std::uint32_t next = 0;
    int killedMidWrite = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            saveForever(path, next, fds[1]);
        }
        ::close(fds[1]);
        auto first =
            readReports(fds[0], std::uniform_int_distribution<std::size_t>(1, 4)(rng), false);
        if (round % 2 == 0) {
            // A random pause puts the kill at a random point of the next write.
            ::usleep(std::uniform_int_distribution<useconds_t>(0, 8000)(rng));
        } else {
            // The kill follows the sight of a write in progress: it lands inside that write,
            // unless the write ends in between.
            for (int i = 0; i < 100000 && writesInProgress(dir.path() + "/data") == 0; ++i) {
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << status;
        auto rest = readReports(fds[0], 0, true);
        ::close(fds[0]);
        returned.insert(first.begin(), first.end());
        returned.insert(rest.begin(), rest.end());
        if (!returned.empty()) {
            next = *returned.rbegin() + 1;
        }

        auto doc = decodeDocument(readFile(path));
        ASSERT_TRUE(doc.has_value()) << "store.json does not parse after a kill";
        EXPECT_GE(doc->Videos.size(), 3000u);
        for (std::uint32_t n : returned) {
            ASSERT_EQ(doc->Videos.count(titleID(n)), 1u) << "returned save " << n << " lost";
        }
        // A write cut short leaves its temporary file (the next writer removes it at start).
        killedMidWrite += writesInProgress(dir.path() + "/data") > 0 ? 1 : 0;
    }
    EXPECT_GT(returned.size(), 0u);
    RecordProperty("killed_mid_write", killedMidWrite);
    // Half the rounds kill on the sight of a write in progress: most of those must land in it,
    // or the test never saw a write cut short.
    EXPECT_GE(killedMidWrite, 5) << "too few kills landed inside a write";
}

}  // namespace
