// Run control: the loop over file arguments, a failed file's message and
// status, and the whole run from its command line.
#include "run.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "drivers.h"
#include "jobs.h"
#include "options.h"
#include "failure.h"
#include "output.h"


void exit_nicely(RunContext* ctx) {
    std::fflush(stdout);
    std::exit(ctx->exit_status);
}

int tolvo_main(RunContext* ctx, int argc, char** argv) {
    ctx->stdout_was_closed = fill_standard_descriptors();
    gettimeofday(&ctx->start_time, nullptr);
    ctx->last_progress_time = ctx->start_time;
    handle_ending_signals();
    ctx->limit_growth = true;

    // Only as the first argument: anywhere else they are file names.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(stdout);
        return kExitOk;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version(stdout);
        return kExitOk;
    }

    const int parsed = parse_arg(ctx, argc, argv);
    if (parsed != 0) return parsed == 1 ? kExitOk : kExitBadCommandLine;
    if (ctx->to_stdout && ctx->mode == 1 && argc - ctx->arg_index > 1) {
        std::fputs("Tolvo can only extract one file at a time to stdout!\n", stderr);
        return kExitBadCommandLine;
    }
    if (ctx->to_stdout && ctx->jobs > 0) {
        std::fputs("Tolvo can't use -j when extracting to stdout!\n", stderr);
        return kExitBadCommandLine;
    }
    // The WAV data would go to /dev/null and the run would look a success
    // (a script would then remove the .tvo).
    if (ctx->to_stdout && ctx->stdout_was_closed) {
        std::fputs("Tolvo can't extract to stdout: it is closed!\n", stderr);
        return kExitFileFailed;
    }
    if ((ctx->progress || ctx->show_header) && !ctx->to_stdout) print_banner(stdout);

    const auto files = static_cast<uint32_t>(argc - ctx->arg_index);
    const uint32_t threads = std::min(static_cast<uint32_t>(std::max(ctx->jobs, 1)), files);
    if (threads > 1) return run_parallel(ctx, argc, argv, threads);
    // One file at a time: each may take a second processor of its own.
    ctx->two_stages = two_stages_by_default();

    for (; ctx->arg_index < argc; ++ctx->arg_index) {
        const int status = process_file(ctx, argv);
        if (status != kExitOk) return status;
    }
    std::fflush(stdout);
    return ctx->exit_status;
}
