// -j: files on worker threads, with the result of a one-at-a-time run.
#include "jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drivers.h"
#include "failure.h"

namespace {

// One file argument of a parallel run.
struct FileJob {
    std::string text;          // its console text, printed once it is done
    int status = kExitOk;      // kExitOk, or the status the run ends with
    int exit_status = kExitOk; // a problem the run goes on after (a failed deletion)
    bool done = false;
    bool frame_known = false;  // compressing: the frame size once its header is read
    uint32_t frame_size = 0;
};

}  // namespace

// Files are taken in argument order by the workers; each output is put in
// place only in its turn, after every earlier file succeeded, so the files
// on disk are those a one-at-a-time run leaves.
struct ParallelRun final : FileTurns {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FileJob> files;
    uint32_t next = 0;                   // next file a worker takes
    uint32_t turn = 0;                   // the file that may put its output in place
    uint32_t first_failed = UINT32_MAX;  // earliest file that failed

    void frame_size_decided(RunContext* ctx) override {
        std::lock_guard hold(lock);
        FileJob& job = files[ctx->file_number];
        job.frame_size = ctx->frame_size;
        job.frame_known = true;
        changed.notify_all();
    }

    void wait_for_turn(RunContext* ctx) override {
        const uint32_t me = ctx->file_number;
        {
            std::unique_lock hold(lock);
            changed.wait(hold, [&] { return turn == me || first_failed < me; });
            if (turn != me) throw TolvoError{kDiscarded};
        }
        // An earlier argument naming the same file may have deleted it (-d);
        // one file at a time, this one would not have opened. A name that now
        // refers to another file is the removal's check, the same as one file
        // at a time.
        struct stat by_name{};
        if (ctx->delete_input && stat(ctx->in_name.c_str(), &by_name) != 0)
            fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    }
};

namespace {

// The frame size in force when compressing file i starts: the one file i-1
// left. False when the run stops before file i.
bool frame_size_before(ParallelRun* run, uint32_t i, uint32_t* frame_size) {
    std::unique_lock hold(run->lock);
    const FileJob& previous = run->files[i - 1];
    run->changed.wait(hold, [&] { return previous.frame_known || previous.done || run->first_failed < i; });
    if (!previous.frame_known) return false;
    *frame_size = previous.frame_size;
    return true;
}

void run_worker(ParallelRun* run, const RunContext* options, char** argv, uint32_t worker) {
    for (;;) {
        uint32_t i;
        {
            std::lock_guard hold(run->lock);
            if (run->next >= run->files.size() || run->first_failed < run->next) return;
            i = run->next++;
        }
        RunContext ctx = *options;
        ctx.parallel = run;
        ctx.file_number = i;
        ctx.worker = worker;
        ctx.arg_index = options->arg_index + static_cast<int32_t>(i);
        char* text = nullptr;
        size_t size = 0;
        ctx.console_stream = open_memstream(&text, &size);
        int status;
        if (!ctx.console_stream) {
            status = kExitFileFailed;
        } else if (ctx.mode == 0 && i > 0 && !frame_size_before(run, i, &ctx.frame_size)) {
            status = kDiscarded;
        } else {
            status = process_file(&ctx, argv);
        }
        if (ctx.console_stream) std::fclose(ctx.console_stream);

        std::unique_lock hold(run->lock);
        FileJob& job = run->files[i];
        job.text = text ? std::string(text, size) : "\nOut of memory!\nWas not able to finish. Exiting...\n";
        std::free(text);
        job.status = status;
        job.exit_status = ctx.exit_status;
        if (status == kExitOk) {
            run->changed.wait(hold, [&] { return run->turn == i || run->first_failed < i; });
            if (run->turn == i) run->turn = i + 1;
        } else {
            run->first_failed = std::min(run->first_failed, i);
        }
        job.done = true;
        run->changed.notify_all();
    }
}

}  // namespace

// Runs the file arguments on `threads` workers and prints each file's text
// whole, in argument order, up to the first failure.
int run_parallel(RunContext* ctx, int argc, char** argv, uint32_t threads) {
    ParallelRun run;
    run.files.resize(static_cast<size_t>(argc - ctx->arg_index));
    std::vector<std::thread> workers;
    try {
        for (uint32_t w = 0; w < threads; ++w) workers.emplace_back(run_worker, &run, ctx, argv, w);
    } catch (const std::system_error&) {
        // Fewer threads than asked for still give the same result.
    }
    if (workers.empty()) run_worker(&run, ctx, argv, 0);

    int result = kExitOk;
    for (size_t i = 0; i < run.files.size(); ++i) {
        std::string text;
        int status, exit_status;
        {
            std::unique_lock hold(run.lock);
            run.changed.wait(hold, [&] { return run.files[i].done; });
            text.swap(run.files[i].text);
            status = run.files[i].status;
            exit_status = run.files[i].exit_status;
        }
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        if (status != kExitOk) {
            result = status;
            break;
        }
        result = std::max(result, exit_status);
    }
    for (std::thread& t : workers) t.join();
    return result;
}
