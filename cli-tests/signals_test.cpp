// Signals during a run: the temporary output goes, ignored ones stay ignored.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>

#include "cli_support.h"

namespace cli {
namespace {

struct CliSignals : CliTest {};

// Starts a compression of a sparse 1 GiB WAV of silence and sends `sig` as
// soon as anything but the input appears in the directory; returns how the
// run ended. `appeared` tells whether the signal went out mid-run.
child::Outcome signal_mid_run(const fs::path& dir, int sig, const child::Options& base, bool* appeared) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(null_fd, 0);
    child::Options o = base;
    o.stdout_fd = o.stderr_fd = null_fd;
    const child::Started started = child::start(dir, {"big.wav"}, o);
    close(null_fd);
    if (started.pid <= 0) return {};
    *appeared = false;
    for (int i = 0; i < 5000 && !*appeared; ++i) {
        std::error_code ec;
        int entries = 0;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++entries;
        *appeared = entries > 1;
        if (!*appeared) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(started.pid, sig);
    return child::finish(started);
}

// Every signal whose default action ends the process removes the temporary
// output and then ends the process by that same signal.
TEST_F(CliSignals, EndingSignalLeavesNoTemporaryFile) {
    constexpr uint32_t kData = 1u << 30;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        write_sparse_silence("big.wav", kData);
        bool appeared = false;
        const child::Outcome r = signal_mid_run(dir_, sig, {}, &appeared);
        EXPECT_TRUE(appeared) << "no output appeared within 5 s";
        EXPECT_NE(r.exit_code, 0) << "the run finished before the signal";
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(tree(dir_), std::set<std::string>{"big.wav"});
        EXPECT_EQ(fs::file_size(path("big.wav")), 44ull + kData);
        fs::remove(path("big.wav"));
    }
}

// A signal the parent set to be ignored (a job started in the background
// from a script, away from the terminal's Ctrl-C) stays ignored: the run
// goes on to the end.
TEST_F(CliSignals, IgnoredSignalStaysIgnored) {
    constexpr uint32_t kData = 1u << 28;
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        write_sparse_silence("big.wav", kData);
        child::Options o;
        o.ignored_signals = {sig};
        o.cpu_seconds = 60;
        bool appeared = false;
        const child::Outcome r = signal_mid_run(dir_, sig, o, &appeared);
        EXPECT_TRUE(appeared) << "no output appeared within 5 s";
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(tree(dir_), (std::set<std::string>{"big.wav", "big.tvo"}));
        fs::remove(path("big.wav"));
        fs::remove(path("big.tvo"));
    }
}

}  // namespace
}  // namespace cli
