// -t: a failed file does not stop the run, so the files are independent:
// any worker takes the next one, and the lines are printed in order as
// they come in.
#include "test_mode.h"

#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "drivers.h"
#include "failure.h"
#include "manifest.h"
#include "md5.h"
#include "output.h"

namespace {

// One file to test: its name as given, and the MD5 a manifest expects.
struct TestJob {
    std::string name;
    std::string expected;  // empty without -m
    bool expected_known = false;
};

struct Outcome {
    std::string out;  // for standard output: -h's print, then the file's line
    std::string err;  // -m: why a file failed
    bool failed = false;
    bool done = false;
};

// Decodes one file whole; on success, its MD5 in *md5_hex. -h's print goes
// to *console, a failure's message to *message.
bool test_file(const RunContext& options, const std::string& name, uint32_t worker, std::string* md5_hex,
               std::string* console_text, std::string* message) {
    RunContext c = options;
    // The listing is the output: no progress line, no statistics in it.
    c.progress = 0;
    c.verbose = 0;
    c.worker = worker;
    c.manifest = nullptr;
    c.named_output.clear();
    c.from_stdin = name == "-";
    c.in_name = c.from_stdin ? "standard input" : name;
    if (!c.from_stdin) {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot, std::string::npos, ".tvo") != 0) {
            *message = "Tolvo can only uncompress files that end in a .tvo!";
            return false;
        }
    }
    Md5 md5;
    c.pcm_md5 = &md5;
    char* text = nullptr;
    size_t size = 0;
    c.console_stream = open_memstream(&text, &size);
    if (!c.console_stream) {
        *message = "Out of memory!";
        return false;
    }
    bool ok = true;
    try {
        decompress(&c);
    } catch (const TolvoError&) {
        discard_output(&c);
        if (c.in_file) std::fclose(c.in_file);
        c.in_file = nullptr;
        *message = c.error_message;
        ok = false;
    }
    std::fclose(c.console_stream);
    if (text) *console_text = std::string(text, size);
    std::free(text);
    if (ok) *md5_hex = md5.hex();
    return ok;
}

Outcome test_job(const RunContext& options, const TestJob& job, uint32_t worker) {
    Outcome o;
    std::string md5_hex, message;
    const bool decoded = test_file(options, job.name, worker, &md5_hex, &o.out, &message);
    const std::string shown = shown_name(job.name);
    if (!job.expected_known) {
        o.failed = !decoded;
        o.out += decoded ? checksum_line(md5_hex, job.name) : shown + ": " + message + "\n";
        return o;
    }
    o.failed = !decoded || md5_hex != job.expected;
    o.out += shown + (o.failed ? ": FAILED\n" : ": OK\n");
    if (!decoded) o.err = shown + ": " + message + "\n";
    return o;
}

struct TestRun {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Outcome> outcomes;
    size_t next = 0;
};

void test_worker(TestRun* run, const RunContext* options, const std::vector<TestJob>* jobs, uint32_t worker) {
    for (;;) {
        size_t i;
        {
            std::lock_guard hold(run->lock);
            if (run->next >= jobs->size()) return;
            i = run->next++;
        }
        Outcome o = test_job(*options, (*jobs)[i], worker);
        std::lock_guard hold(run->lock);
        o.done = true;
        run->outcomes[i] = std::move(o);
        run->changed.notify_all();
    }
}

}  // namespace

int run_tests(RunContext* ctx, int argc, char** argv) {
    std::vector<TestJob> jobs;
    unsigned bad_lines = 0;
    if (!ctx->manifest_name.empty()) {
        std::vector<ManifestEntry> entries;
        std::vector<unsigned> bad;
        if (!read_manifest(ctx->manifest_name, &entries, &bad)) {
            std::printf("\nCan't open file: %s!\nWas not able to finish. Exiting...\n", ctx->manifest_name.c_str());
            return kExitFileFailed;
        }
        std::fflush(stdout);
        for (const unsigned line : bad)
            std::fprintf(stderr, "%s: line %u is not a checksum line!\n", ctx->manifest_name.c_str(), line);
        bad_lines = static_cast<unsigned>(bad.size());
        if (entries.empty() && bad.empty()) {
            std::printf("\n%s names no file to test!\nWas not able to finish. Exiting...\n",
                        ctx->manifest_name.c_str());
            return kExitFileFailed;
        }
        for (const ManifestEntry& e : entries) jobs.push_back({e.name, e.md5_hex, true});
    } else {
        for (int i = ctx->arg_index; i < argc; ++i) jobs.push_back({argv[i], "", false});
    }

    // One file at a time, each may take the library's second thread; with
    // -j, a thread each.
    const auto threads = static_cast<uint32_t>(std::min<size_t>(std::max(ctx->jobs, 1), jobs.size()));
    ctx->two_stages = threads > 1 ? 0 : two_stages_by_default();
    TestRun run;
    run.outcomes.resize(jobs.size());
    std::vector<std::thread> workers;
    if (threads > 1) {
        try {
            for (uint32_t w = 0; w < threads; ++w) workers.emplace_back(test_worker, &run, ctx, &jobs, w);
        } catch (const std::system_error&) {
            // Fewer threads test the same files.
        }
    }
    if (workers.empty()) {
        // In this thread, each line as soon as its file is tested.
        for (size_t i = 0; i < jobs.size(); ++i) {
            run.outcomes[i] = test_job(*ctx, jobs[i], 0);
            run.outcomes[i].done = true;
            std::fputs(run.outcomes[i].out.c_str(), stdout);
            std::fflush(stdout);
            std::fputs(run.outcomes[i].err.c_str(), stderr);
        }
    } else {
        for (size_t i = 0; i < jobs.size(); ++i) {
            Outcome o;
            {
                std::unique_lock hold(run.lock);
                run.changed.wait(hold, [&] { return run.outcomes[i].done; });
                o = run.outcomes[i];
            }
            std::fputs(o.out.c_str(), stdout);
            std::fflush(stdout);
            std::fputs(o.err.c_str(), stderr);
        }
        for (std::thread& t : workers) t.join();
    }

    const auto failed = static_cast<unsigned>(
        std::count_if(run.outcomes.begin(), run.outcomes.end(), [](const Outcome& o) { return o.failed; }));
    const auto total = static_cast<unsigned>(jobs.size());
    if (ctx->progress) {
        if (ctx->manifest_name.empty()) {
            std::printf("\nTested %u file%s: %u intact, %u failed.\n", total, total == 1 ? "" : "s",
                        total - failed, failed);
        } else {
            std::printf("\nChecked %u file%s against %s: %u OK, %u FAILED.\n", total, total == 1 ? "" : "s",
                        ctx->manifest_name.c_str(), total - failed, failed);
        }
        timeval now{};
        gettimeofday(&now, nullptr);
        print_elapsed(stdout, "Total elapsed time: %ld:%.2ld\n", now.tv_sec - ctx->start_time.tv_sec);
    }
    std::fflush(stdout);
    return failed > 0 || bad_lines > 0 ? kExitFileFailed : kExitOk;
}
