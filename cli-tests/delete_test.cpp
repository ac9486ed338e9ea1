// -d: the input goes only once its coding is safely in place.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "cli_support.h"

namespace cli {
namespace {

struct CliDelete : CliTest {};

TEST_F(CliDelete, InputGoesOnlyAfterASuccess) {
    const Bytes wav = wavgen::canonical_wav(pcm_data(40000));
    struct Case {
        const char* name;
        Args args;
        std::function<void(CliDelete&)> setup;
        int exit_code;
        std::string out;
        std::set<std::string> after;
    };
    const Case cases[] = {
        {"one file", {"-d", "song.wav"}, [&](CliDelete& t) { t.write("song.wav", wav); }, 0, "", {"song.tvo"}},
        {"two files",
         {"-d", "song.wav", "other.wav"},
         [&](CliDelete& t) {
             t.write("song.wav", wav);
             t.write("other.wav", wav);
         },
         0, "", {"song.tvo", "other.tvo"}},
        {"output blocked by a directory",
         {"-d", "song.wav"},
         [&](CliDelete& t) {
             t.write("song.wav", wav);
             fs::create_directory(t.path("song.tvo"));
         },
         1, failure(std::string("Can't put song.tvo in place: ") + std::strerror(EISDIR) + "!"),
         {"song.wav", "song.tvo"}},
        {"extract mode deletes nothing",
         {"-d", "-x", "song.tvo"},
         [&](CliDelete& t) {
             t.make_tvo("song.wav", pcm_data(40000));
             fs::remove(t.path("song.wav"));
         },
         0, "", {"song.tvo", "song.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.setup(*this);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_), c.after);
        if (exists("song.wav")) {
            EXPECT_TRUE(read("song.wav") == wav) << "input changed";
        }
        if (fs::is_regular_file(path("song.tvo")) && !exists("song.wav")) {
            // What was deleted can be restored.
            const Result x = tolvo({"-s", "song.tvo"});
            EXPECT_TRUE(x.out == as_text(wav)) << "the deleted input does not come back";
        }
    }
}

// Whether process `pid` holds `file` open (one of its descriptors names it).
bool holds_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == file) return true;
    }
    return false;
}

// Stops the child `pid` and waits until it is stopped; false, with what
// happened in `why`, when it ended instead or no stop came in a minute.
// The wait leaves the child waitable for the test's own finish; a stop not
// seen in 0.1 s is asked for again.
bool stop_child(pid_t pid, std::string* why) {
    kill(pid, SIGSTOP);
    for (int looks = 1; looks <= 600000; ++looks) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            *why = std::string("waitid: ") + std::strerror(errno);
            return false;
        }
        if (info.si_pid == pid && info.si_code == CLD_STOPPED) return true;
        if (info.si_pid == pid) {
            *why = "si_code " + std::to_string(info.si_code) + ", status " + std::to_string(info.si_status);
            return false;
        }
        if (looks % 1000 == 0) kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    *why = "no stop within a minute";
    return false;
}

// -d removes the input only while its name still refers to the file that
// was read and coded, unchanged. The program is stopped once it codes the
// WAV (its .tvo under way), the WAV's name is given to another recording or the WAV grows,
// and the program goes on: it must keep what it did not code, on one file
// at a time and under -j alike.
TEST_F(CliDelete, InputChangedDuringTheRunIsKept) {
    const Bytes data = pcm_data(24u << 20);
    const Bytes take = wavgen::canonical_wav(pcm_data(40000, 99));
    const Bytes appended = pcm_data(400000, 5);
    Bytes to_the_end = wavgen::canonical_wav(data);
    for (int i = 0; i < 4; ++i) to_the_end[40 + i] = 0xFF;  // data to the end of the file
    struct Case {
        const char* name;
        Bytes wav;
        std::function<void(CliDelete&)> change;
        Bytes after;  // what song.wav must then hold
    };
    const Case cases[] = {
        {"name given to another recording", wavgen::canonical_wav(data),
         [](CliDelete& t) { fs::rename(t.path("new-take.wav"), t.path("song.wav")); }, take},
        {"data to the end of the file, grown", to_the_end,
         [&](CliDelete& t) {
             FILE* f = std::fopen(t.path("song.wav").c_str(), "ab");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(std::fwrite(appended.data(), 1, appended.size(), f), appended.size());
             ASSERT_EQ(std::fclose(f), 0);
         },
         [&] {
             Bytes b = to_the_end;
             b.insert(b.end(), appended.begin(), appended.end());
             return b;
         }()},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            write("song.wav", c.wav);
            write("new-take.wav", take);
            const Args args = std::string(jobs) == "1" ? Args{"-d", "song.wav"} : Args{"-d", "-j", jobs, "song.wav", "other.wav"};
            if (args.size() > 2) write("other.wav", take);
            const child::Started started = child::start(dir_, args);
            ASSERT_GT(started.pid, 0);
            const fs::path song = fs::canonical(path("song.wav"));
            const auto coding_under_way = [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(dir_, ec))
                    if (e.path().filename().string().rfind(".song.tvo.", 0) == 0) return true;
                return false;
            };
            // Seen coding, then stopped and seen again while stopped, so
            // that it cannot finish between the look and the change; stopped
            // only then, so that it is stopped and started about once.
            bool stopped = false, still_running = true;
            std::string why;
            for (int i = 0; i < 200000 && !stopped && still_running; ++i) {
                // Its .tvo under way: the WAV's header was read and coding began.
                if (!(holds_open(started.pid, song) && coding_under_way())) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                still_running = stop_child(started.pid, &why);
                stopped = still_running && holds_open(started.pid, song) && coding_under_way();
                if (still_running && !stopped) kill(started.pid, SIGCONT);
            }
            c.change(*this);
            kill(started.pid, SIGCONT);
            const child::Outcome r = child::finish(started);
            ASSERT_TRUE(still_running) << "the program ended before it was seen coding: " << why;
            ASSERT_TRUE(stopped) << "the program never opened song.wav";
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_EQ(r.out, failure("song.wav changed while it was compressed, so it was not deleted."));
            ASSERT_TRUE(exists("song.wav")) << "the changed input was deleted";
            EXPECT_TRUE(read("song.wav") == c.after) << "the changed input is not as it was left";
            // The .tvo holds the audio that was read.
            const Result x = tolvo({"-s", "song.tvo"});
            EXPECT_EQ(x.exit_code, 0);
            EXPECT_EQ(x.out.size(), 44 + data.size());
            EXPECT_TRUE(x.out.compare(44, std::string::npos, as_text(data)) == 0);
        }
    }
}

}  // namespace
}  // namespace cli
