// -j: files on worker threads, with the result of a one-at-a-time run.
#include "jobs.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drivers.h"
#include "failure.h"
#include "output.h"

namespace {

// One file argument of a parallel run.
struct FileJob {
    // Its console text: a stream in memory while the file is under way,
    // printed once the file is done.
    char* text = nullptr;
    size_t size = 0;
    int status = kExitOk;      // kExitOk, or the status the run ends with
    int exit_status = kExitOk; // a problem the run goes on after (a failed deletion)
    bool done = false;         // ended, or finished and handed over in `waiting`
    bool frame_known = false;  // compressing: the frame size once its header is read
    uint32_t frame_size = 0;
    // A file whose output is finished and synced under its temporary name,
    // waiting for its turn with what is left of it.
    std::unique_ptr<RunContext> waiting;
    InTurn rest;
};

std::string take_text(FileJob* job) {
    std::string text = job->text ? std::string(job->text, job->size)
                                 : "\nOut of memory!\nWas not able to finish. Exiting...\n";
    std::free(job->text);
    job->text = nullptr;
    return text;
}

}  // namespace

// Files are taken in argument order by the workers. A worker hands a file
// whose output is finished and synced to the commit and takes its next
// file; the commit puts the outputs in place in argument order, each after
// every earlier file succeeded, so the files on disk are those a
// one-at-a-time run leaves.
struct ParallelRun final : FileTurns {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FileJob> files;
    uint32_t next = 0;                   // next file a worker takes
    uint32_t turn = 0;                   // the file the commit puts in place next
    uint32_t first_failed = UINT32_MAX;  // earliest file that failed
    // Finished files waiting for their turn, beyond the one in turn: at most
    // `most_waiting`, so the disk holds the outputs of only a few files more
    // than the workers are writing. Each takes a slot of its own for its
    // temporary file.
    uint32_t waiting = 0;
    uint32_t most_waiting = 0;
    std::vector<uint32_t> free_slots;

    void frame_size_decided(RunContext* ctx) override {
        std::lock_guard hold(lock);
        FileJob& job = files[ctx->file_number];
        job.frame_size = ctx->frame_size;
        job.frame_known = true;
        changed.notify_all();
    }

    // Called by the commit, whose turn it is.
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

// A file given up after its output was finished: its temporary removed,
// its streams closed, its text dropped.
void abandon(std::unique_ptr<RunContext> ctx) {
    discard_output(ctx.get());
    free_allocated(ctx.get());
    std::fclose(ctx->console_stream);
}

void run_worker(ParallelRun* run, const RunContext* options, char** argv, uint32_t worker) {
    for (;;) {
        uint32_t i;
        {
            std::lock_guard hold(run->lock);
            if (run->next >= run->files.size() || run->first_failed < run->next) return;
            i = run->next++;
        }
        FileJob& job = run->files[i];
        auto ctx = std::make_unique<RunContext>(*options);
        ctx->parallel = run;
        ctx->file_number = i;
        ctx->worker = worker;
        ctx->arg_index = options->arg_index + static_cast<int32_t>(i);
        ctx->console_stream = open_memstream(&job.text, &job.size);
        int status;
        InTurn rest;
        if (!ctx->console_stream) {
            status = kExitFileFailed;
        } else if (ctx->mode == 0 && i > 0 && !frame_size_before(run, i, &ctx->frame_size)) {
            status = kDiscarded;
        } else {
            status = process_file(ctx.get(), argv, &rest);
        }

        std::unique_lock hold(run->lock);
        job.exit_status = ctx->exit_status;
        if (status == kExitOk && rest) {
            // The file in turn goes at once; the others when there is room.
            run->changed.wait(hold, [&] {
                return run->waiting < run->most_waiting || run->turn == i || run->first_failed < i;
            });
            if (run->first_failed < i) {
                hold.unlock();
                abandon(std::move(ctx));
                hold.lock();
                status = kDiscarded;
            } else {
                ++run->waiting;
                move_temp_to_slot(ctx.get(), run->free_slots.back());
                run->free_slots.pop_back();
                job.waiting = std::move(ctx);
                job.rest = std::move(rest);
            }
        } else if (ctx->console_stream) {
            std::fclose(ctx->console_stream);
        }
        job.status = status;
        if (status != kExitOk) run->first_failed = std::min(run->first_failed, i);
        job.done = true;
        run->changed.notify_all();
    }
}

// How many finished files may wait beyond the one in turn: twice the
// workers. With -d each keeps its input open until its turn, beside the
// workers' three descriptors (input, output, the check's reading of the
// output): the soft limit on descriptors is raised toward the hard one
// when it is short of that (-j 256 under the usual 1024), and fewer files
// wait when even that does not reach.
uint32_t files_that_may_wait(uint32_t threads) {
    constexpr rlim_t kOthers = 32;  // standard streams and the like
    const rlim_t working = 3 * rlim_t{threads} + kOthers;
    const rlim_t wanted = working + 2 * rlim_t{threads} + 1;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2 * threads;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return 2 * threads;
    return limit.rlim_cur > working + 1 ? static_cast<uint32_t>(limit.rlim_cur - working - 1) : 0;
}

}  // namespace

// Runs the file arguments on `threads` workers; the calling thread is the
// commit: it puts each file's output in place in argument order, does the
// rest of the file and prints its text whole, up to the first failure.
int run_parallel(RunContext* ctx, int argc, char** argv, uint32_t threads) {
    ParallelRun run;
    run.files.resize(static_cast<size_t>(argc - ctx->arg_index));
    run.most_waiting = files_that_may_wait(threads);
    for (uint32_t s = 0; s <= run.most_waiting; ++s) run.free_slots.push_back(kMaxJobs + s);
    std::vector<std::thread> workers;
    try {
        for (uint32_t w = 0; w < threads; ++w) workers.emplace_back(run_worker, &run, ctx, argv, w);
    } catch (const std::system_error&) {
        // Fewer threads than asked for still give the same result.
    }
    if (workers.empty()) run_worker(&run, ctx, argv, 0);

    int result = kExitOk;
    for (uint32_t i = 0; i < run.files.size(); ++i) {
        FileJob& job = run.files[i];
        std::unique_ptr<RunContext> file;
        {
            std::unique_lock hold(run.lock);
            run.turn = i;
            run.changed.notify_all();
            run.changed.wait(hold, [&] { return job.done; });
            file = std::move(job.waiting);
        }
        if (file) {
            // Its output in place, then what a one-at-a-time run prints and
            // does after that.
            job.status = end_file(file.get(), job.rest);
            job.exit_status = file->exit_status;
            std::fclose(file->console_stream);
            job.rest = nullptr;
            std::lock_guard hold(run.lock);
            --run.waiting;
            run.free_slots.push_back(file->worker);
            if (job.status != kExitOk) run.first_failed = std::min(run.first_failed, i);
            run.changed.notify_all();
        }
        const std::string text = take_text(&job);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        if (job.status != kExitOk) {
            result = job.status;
            break;
        }
        result = std::max(result, job.exit_status);
    }
    {
        // Past a failure: no file's turn comes.
        std::lock_guard hold(run.lock);
        run.turn = UINT32_MAX;
        run.changed.notify_all();
    }
    for (std::thread& t : workers) t.join();
    // Files after a failure that were finished and waiting leave nothing.
    for (FileJob& job : run.files) {
        if (job.waiting) abandon(std::move(job.waiting));
        std::free(job.text);
    }
    return result;
}
