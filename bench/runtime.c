/*
 * runtime: run a command and report its wall time, peak memory and CPU time.
 *
 *   runtime OUTFILE COMMAND [ARGS...]
 *
 * Forks, execs COMMAND (searched in PATH), waits for it, and writes one line
 * "WALL_SECONDS MAX_RSS_KIB CPU_SECONDS" to OUTFILE, e.g.
 * "0.123456 10240 0.150000". Wall time is taken with CLOCK_MONOTONIC around
 * fork..wait (microsecond resolution); the peak resident set size is
 * getrusage(RUSAGE_CHILDREN).ru_maxrss, i.e. the largest of COMMAND and of
 * any descendants it waited for; CPU time is the user and system time of
 * the same, summed over all their threads. COMMAND's stdin,
 * stdout and stderr are passed through untouched.
 *
 * Exit status: COMMAND's own; 128+N if it died from signal N; 125 on a usage
 * or system error; 127 if COMMAND could not be executed. OUTFILE is written
 * only when COMMAND exited with status 0.
 *
 * Build: cc -O2 -o runtime bench/runtime.c
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUTFILE COMMAND [ARGS...]\n", argv[0]);
        return 125;
    }
    const char *outfile = argv[1];

    double t0 = now_seconds();
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "runtime: fork: %s\n", strerror(errno));
        return 125;
    }
    if (pid == 0) {
        execvp(argv[2], &argv[2]);
        fprintf(stderr, "runtime: cannot run '%s': %s\n", argv[2], strerror(errno));
        _exit(127);
    }

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "runtime: waitpid: %s\n", strerror(errno));
            return 125;
        }
    }
    double wall = now_seconds() - t0;

    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) {
        fprintf(stderr, "runtime: getrusage: %s\n", strerror(errno));
        return 125;
    }

    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    if (code != 0)
        return code;

    FILE *f = fopen(outfile, "w");
    if (!f) {
        fprintf(stderr, "runtime: cannot write '%s': %s\n", outfile, strerror(errno));
        return 125;
    }
    double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec * 1e-6;
    fprintf(f, "%.6f %ld %.6f\n", wall, (long)ru.ru_maxrss, cpu);
    if (fclose(f) != 0) {
        fprintf(stderr, "runtime: cannot write '%s': %s\n", outfile, strerror(errno));
        return 125;
    }
    return 0;
}
