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
#include "manifest.h"
#include "output.h"
#include "test_mode.h"


namespace {

// A command line -t, -m, -o and "-" refuse: the message on standard error.
int refused(const char* message) {
    std::fputs(message, stderr);
    return kExitBadCommandLine;
}

// Checks what the options of the archive modes ask for together; sets the
// output to standard output for -o -. kExitOk, or the status to end with.
int check_archive_options(RunContext* ctx, int argc, char** argv) {
    const int files = argc - ctx->arg_index;
    const bool from_stdin = std::any_of(argv + ctx->arg_index, argv + argc,
                                        [](const char* a) { return std::strcmp(a, "-") == 0; });
    if (!ctx->manifest_name.empty() && ctx->mode == 1 && !ctx->test_files)
        return refused("Tolvo writes a manifest (-m) when compressing and checks one with -t!\n");
    if (ctx->test_files && !ctx->manifest_name.empty() && files > 0)
        return refused("Tolvo checks the files the manifest names: -t -m takes no file!\n");
    if (from_stdin && ctx->delete_input) return refused("Tolvo can't use -d with standard input!\n");
    if (ctx->manifest_name == "-" && ctx->named_output == "-" && ctx->mode == 0)
        return refused("Tolvo can't write both the .tvo and the manifest to stdout!\n");
    if (!ctx->named_output.empty()) {
        if (files != 1) return refused("Tolvo can only name the output of one file with -o!\n");
        if (ctx->test_files) return refused("Tolvo can't use -o when testing: -t writes nothing!\n");
        if (ctx->to_stdout) return refused("Tolvo can't use -o when extracting to stdout!\n");
        if (ctx->named_output == "-") {
            if (ctx->mode == 1) {
                ctx->to_stdout = 1;  // the same as -s
                ctx->named_output.clear();
            } else if (ctx->stdout_was_closed) {
                std::fputs("Tolvo can't write to stdout: it is closed!\n", stderr);
                return kExitFileFailed;
            } else {
                ctx->tvo_to_stdout = true;
            }
        }
    } else if (from_stdin && !ctx->test_files && !ctx->to_stdout) {
        return refused("Tolvo needs -o NAME to name the output of standard input!\n");
    }
    return kExitOk;
}

// The file arguments one at a time or on -j's workers.
int run_files(RunContext* ctx, int argc, char** argv) {
    const auto files = static_cast<uint32_t>(argc - ctx->arg_index);
    const uint32_t threads = std::min(static_cast<uint32_t>(std::max(ctx->jobs, 1)), files);
    if (threads > 1) return run_parallel(ctx, argc, argv, threads);
    // One file at a time: each may take a second processor of its own.
    ctx->two_stages = two_stages_by_default();

    for (; ctx->arg_index < argc; ++ctx->arg_index) {
        const int status = process_file(ctx, argv);
        if (status != kExitOk) return status;
    }
    return ctx->exit_status;
}

// -c -m: the lines of the files whose .tvo is in place, also when the run
// stopped at a failed file; written, synced and renamed into place as
// every output is.
int write_manifest(RunContext* ctx, const Manifest& manifest, int status) {
    if (ctx->manifest_name == "-") {
        // -m -: the lines on standard output, say for a run on another host.
        const std::string text = manifest.text();
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "\nError writing to %s!\nWas not able to finish. Exiting...\n", "standard output");
            return std::max(status, kExitFileFailed);
        }
        return status;
    }
    RunContext list;
    list.out_name = ctx->manifest_name;
    list.named_output = ctx->manifest_name;  // a device or pipe is written into
    list.console_stream = console(ctx);
    try {
        const std::string text = manifest.text();
        create_output(&list);
        if (std::fwrite(text.data(), 1, text.size(), list.out_file) != text.size())
            fail(&list, "Error writing to %s!", list.out_name.c_str());
        commit_output(&list);
    } catch (const TolvoError&) {
        discard_output(&list);
        FILE* out = console(&list);
        std::fflush(stdout);
        std::fprintf(out, "\n%s\nWas not able to finish. Exiting...\n", list.error_message.c_str());
        std::fflush(out);
        return std::max(status, kExitFileFailed);
    }
    return status;
}

}  // namespace

void exit_nicely(RunContext* ctx) {
    std::fflush(stdout);
    std::exit(ctx->exit_status);
}

int tolvo_main(RunContext* ctx, int argc, char** argv) {
    ctx->stdout_was_closed = fill_standard_descriptors();
    note_umask();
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
    if (const int status = check_archive_options(ctx, argc, argv); status != kExitOk) return status;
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
    // Likewise the manifest lines of -c -m -.
    if (ctx->mode == 0 && !ctx->test_files && ctx->manifest_name == "-" && ctx->stdout_was_closed) {
        std::fputs("Tolvo can't write the manifest to stdout: it is closed!\n", stderr);
        return kExitFileFailed;
    }
    if ((ctx->progress || ctx->show_header) && !ctx->to_stdout && !ctx->tvo_to_stdout) print_banner(stdout);
    if (ctx->test_files) return run_tests(ctx, argc, argv);

    Manifest manifest;
    if (!ctx->manifest_name.empty()) ctx->manifest = &manifest;
    int status = run_files(ctx, argc, argv);
    if (ctx->manifest) status = write_manifest(ctx, manifest, status);
    ctx->manifest = nullptr;
    std::fflush(stdout);
    return status;
}
