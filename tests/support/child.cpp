/*
 * Forks and execs the binary under test, drains its output and reaps it. start builds the pipes
 * and the argument array, forks, and hands back the pid with the parent's read ends. finish takes
 * over those ends, reads them to end of file and then waits for the exit status, so it is called
 * once for a started child, with the same options. Threads changes an environment variable that a
 * child inherits at the fork, so it has to exist before start runs.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace child {

Started start(const std::filesystem::path& dir, const Args& args, const Options& o) {
    Started s;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the original ends from outliving the exec, while the copies dup2 makes at 1
    // and 2 stay open.
    if ((o.stdout_fd < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (o.stderr_fd < 0 && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        for (int fd : {out_pipe[0], out_pipe[1]})
            if (fd >= 0) close(fd);
        return s;
    }
    const int out_fd = o.stdout_fd >= 0 ? o.stdout_fd : out_pipe[1];
    const int err_fd = o.stderr_fd >= 0 ? o.stderr_fd : err_pipe[1];

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> words = {TOLVO_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers reach into words, which must not change from here to the exec.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string where = dir.string();

    s.pid = fork();
    if (s.pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // An ignored signal stays ignored across an exec, so one inherited from the test runner
        // would otherwise reach the program.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        for (const int sig : o.ignored_signals) signal(sig, SIG_IGN);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (o.cpu_seconds > 0) {
            const rlimit cpu{o.cpu_seconds, o.cpu_seconds};
            setrlimit(RLIMIT_CPU, &cpu);
        }
        umask(o.umask);
        const int in = open("/dev/null", O_RDONLY);
        if (chdir(where.c_str()) != 0 || in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(err_fd, 2) < 0)
            _exit(126);
        // If the parent had no standard input, in may itself be 0, and closing it would undo the
        // setup.
        if (in > 2) close(in);
        for (const int fd : o.closed_fds) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a write end, its own reads would never see end of file.
    for (int fd : {out_pipe[1], err_pipe[1]})
        if (fd >= 0) close(fd);
    s.out_read = out_pipe[0];
    s.err_read = err_pipe[0];
    if (s.pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int fd : {s.out_read, s.err_read})
            if (fd >= 0) close(fd);
        // Back to pid -1, on which finish returns at once.
        s = {};
    }
    return s;
}

Outcome finish(const Started& s, const Options& o) {
    Outcome r;
    if (s.pid < 0) return r;
    // poll skips negative descriptors, so a stream without a pipe, or one already closed, needs no
    // case of its own.
    pollfd fds[2] = {{s.out_read, POLLIN, 0}, {s.err_read, POLLIN, 0}};
    std::vector<uint8_t> buf(1 << 20);
    for (int open_count = (s.out_read >= 0) + (s.err_read >= 0); open_count > 0;) {
        if (o.tick) o.tick(s.pid);
        if (poll(fds, 2, o.tick ? 100 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive with data still in the pipe, so it leads to a read too; the
            // stream is done when read returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                const auto len = static_cast<size_t>(n);
                if (i == 0 && o.stdout_sink)
                    o.stdout_sink(buf.data(), len);
                else
                    (i == 0 ? r.out : r.err).append(reinterpret_cast<const char*>(buf.data()), len);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // A descriptor left open by a failed poll.
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    rusage usage{};
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    while (wait4(s.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

Outcome run(const std::filesystem::path& dir, const Args& args, const Options& o) {
    return finish(start(dir, args, o), o);
}

Threads::Threads(int threads) {
    if (const char* v = std::getenv("TOLVO_THREADS")) {
        had_ = true;
        // Copied before setenv, which may invalidate the pointer from getenv.
        before_ = v;
    }
    setenv("TOLVO_THREADS", std::to_string(threads).c_str(), 1);
}

Threads::~Threads() {
    // had_ tells a variable that was set but empty from one that was absent.
    if (had_)
        setenv("TOLVO_THREADS", before_.c_str(), 1);
    else
        unsetenv("TOLVO_THREADS");
}

}  // namespace child
