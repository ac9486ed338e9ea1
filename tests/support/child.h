// Runs the built tolvo program as a child process: standard input from
// /dev/null, standard output and error through pipes (or to given
// descriptors), reaped with its exit status and peak RSS.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace child {

using Args = std::vector<std::string>;

struct Options {
    mode_t umask = 022;
    rlim_t cpu_seconds = 0;  // 0: no CPU limit; else a hang ends as SIGXCPU
    int stdout_fd = -1;      // standard output to this descriptor instead of a pipe
    int stderr_fd = -1;      // standard error likewise
    // Descriptors the program starts without (0, 1, 2: as a parent that
    // closed them leaves them), and signals it starts with ignored.
    std::vector<int> closed_fds;
    std::vector<int> ignored_signals;
    // Receives standard output when set, else it is collected in Outcome::out.
    std::function<void(const uint8_t*, size_t)> stdout_sink;
    // Called with the child's pid before each wait for output, at least
    // every 100 ms while the pipes are open.
    std::function<void(pid_t)> tick;
};

struct Outcome {
    int exit_code = -1;   // -1 when the program was ended by a signal
    int term_signal = 0;  // the signal that ended it, or 0
    std::string out, err;
    // Peak RSS from wait4; Linux counts in it the forked copy of the test
    // before the exec, so it bounds the program's own peak from above.
    long max_rss_kb = 0;
};

// A started child and the read ends of its pipes (-1 where none).
struct Started {
    pid_t pid = -1;
    int out_read = -1, err_read = -1;
};

// Starts TOLVO_BINARY with `args` in `dir`, with default signal
// dispositions (but for ignored_signals), an empty signal mask and no core
// files. Reports a failure to start and returns pid -1.
Started start(const std::filesystem::path& dir, const Args& args, const Options& o = {});

// Reads the pipes until both close, then reaps the child.
Outcome finish(const Started& s, const Options& o = {});

// start, then finish.
Outcome run(const std::filesystem::path& dir, const Args& args, const Options& o = {});

// While it lives, the programs started take one thread a file or two
// (TOLVO_THREADS); the setting before it comes back when it goes.
class Threads {
public:
    explicit Threads(int threads);
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

private:
    bool had_ = false;
    std::string before_;
};

// Both ways a file can go, for tests that must see the same either way.
inline constexpr int kThreadCounts[] = {1, 2};

}  // namespace child
