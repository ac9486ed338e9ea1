// Run control: the command line, the loop over file arguments, output files,
// the error exit, the progress line and the end statistics.
#include "program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr int kMaxKHistory = 256;
constexpr int kMinFrameSize = 64;

const char* const kBanner[] = {
    "Tolvo 1.0  Copyright (c) 2026 the Tolvo developers. Free software, no warranty.",
    "Lossless compressor for CD audio: 16-bit stereo 44100 Hz WAV files.",
    "Compresses song.wav to song.tvo beside it; -x restores song.wav bit for bit.",
    "Run tolvo without arguments to see every option.",
};

const char* const kUsage[] = {
    "Useage:",
    "tolvo [MODE] [OPTION]... FILE",
    "",
    "Mode:",
    " -c   Compress a WAV file. This is the default if no mode is given.",
    "      A WAV file is the input and a TVO file is the output.",
    " -x   Extract a TVO file to a WAV.",
    " -s   Extract a TVO file to stdout.",
    "",
    "Options:",
    " -p   Display a progress bar and ending statistics during",
    "      compression/extraction.",
    "      Default is to display NO data whatsoever.",
    " -h   Display full WAV header if in Compress Mode.",
    "      Display full TOLVO header if in Uncompress (Extract) Mode.",
    " -v   Display Verbose performance/debugging data during",
    "      procesing. Enabling this also assumes and enables -p.",
    " -d   When encoding, delete the WAV file after the encode is",
    "      finished.",
    " -ns  Do NOT use similarities between stereo channels when",
    "      encoding. Note: This almost always results in worse",
    "      compression, so only use it if you know you need it.",
    "",
    "Predictors when encoding:",
    " -pr # Where # is:",
    "      0 Use Zero order predictors.",
    "      1 Use First order predictors.",
    "      2 Use Second order predictors.",
    "      3 Use Third order predictors.",
    "      4 Use predictive Predictors. The predictor uses the best",
    "      order predictors based on the LAST values.",
    "      5 Break the data stream down into frames, preprocess, and",
    "      use the best order predictors for that frame. Default.",
    " -fr # Where # is the frame size you want to use. Default 1024.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
    "Encoders used to compress:",
    " -en # Where # is:",
    "      1 Single K Pseudo Rice encoding.",
    "      2 Dual K Pseudo Rice encoding.",
    "      3 Dual K Pseudo Rice encoding with Variable History.",
    "      Defaiult. The Variable history size is setable via -kh",
    " -kh # Where # is the K history size you want to use. Default 32.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
};

// Reads a decimal value the way formatted input does: leading blanks and a
// sign, then digits up to the first other character. Returns false when no
// digit follows; saturates far outside any accepted range.
bool read_number(const char* text, long long* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v < (1LL << 40)) v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// Temporary output files to remove when the run is interrupted: one slot
// per worker, each written only by its worker and read by the handler.
// `creating` covers the moment between making the file and noting its
// name: the worker has the signals blocked then, and a handler running in
// another thread waits for it to pass.
struct TempSlot {
    char path[4096];
    std::atomic<bool> active;
    std::atomic<bool> creating;
};
static_assert(std::atomic<bool>::is_always_lock_free);
// Zero before the program runs, so that start-up leaves the megabyte of
// slots untouched (a constructor would fault in every page of it).
constinit TempSlot g_temp[kMaxJobs]{};

// Every signal whose default action ends the process: each of them removes
// the temporary files first and then ends the process by the same signal,
// so that whoever started it sees the usual status.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// The signals the handler is installed for (blocked while a temporary file
// is made), filled once at start-up before any worker starts.
sigset_t g_handled;

extern "C" void remove_temp_and_die(int sig) {
    for (TempSlot& slot : g_temp) {
        while (slot.creating.load()) {
        }
        if (slot.active.load()) unlink(slot.path);
    }
    // Blocked while the handler runs, the signal arrives as it returns; a
    // fault returns to the faulting instruction and ends the process there.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handler for every signal that would end the process, except
// those the parent set to be ignored: a run started in the background with
// SIGINT ignored stays out of the way of the user's Ctrl-C.
void handle_ending_signals() {
    sigemptyset(&g_handled);
    auto take = [](int sig) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaddset(&g_handled, sig);
    };
    for (const int sig : kEndingSignals) take(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
    struct sigaction action {};
    action.sa_handler = remove_temp_and_die;
    action.sa_mask = g_handled;  // one handler at a time
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&g_handled, sig) == 1) sigaction(sig, &action, nullptr);
    }
}

// Descriptors 0, 1 and 2 that the parent left closed are opened on
// /dev/null, lowest first, so that each open takes the one closed: no file
// of the run can take their place and receive the console text.
// Returns whether descriptor 1 was one of them.
bool fill_standard_descriptors() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(kExitFileFailed);
        stdout_closed = stdout_closed || fd == 1;
    }
    return stdout_closed;
}

// Makes the temporary file from its template and notes it for the handler.
int make_temp(const RunContext* ctx, std::string* path) {
    TempSlot& slot = g_temp[ctx->worker];
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &g_handled, &before);
    slot.active = false;
    slot.creating = true;
    const int fd = mkostemp(path->data(), O_CLOEXEC);
    if (fd >= 0 && path->size() < sizeof slot.path) {
        std::memcpy(slot.path, path->c_str(), path->size() + 1);
        slot.active = true;
    }
    slot.creating = false;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return fd;
}

void untrack_temp(const RunContext* ctx) { g_temp[ctx->worker].active = false; }

void print_elapsed(FILE* out, const char* format, long seconds) {
    std::fprintf(out, format, seconds / 60, seconds % 60);
}

double ratio_or_zero(double num, double den) { return den != 0 ? num / den : 0.0; }

// Closes the current file's streams after a failure and removes a partial
// output.
void release_after_failure(RunContext* ctx) {
    discard_output(ctx);
    if (ctx->in_file) std::fclose(ctx->in_file);
    ctx->in_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
}

}  // namespace

FILE* console(const RunContext* ctx) {
    if (ctx->console_stream) return ctx->console_stream;
    return ctx->to_stdout ? stderr : stdout;
}

void print_banner(FILE* out) {
    for (const char* line : kBanner) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

void useage(FILE* out) {
    for (const char* line : kUsage) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

int parse_arg(RunContext* ctx, int argc, char** argv) {
    if (argc <= 1) {
        print_banner(stdout);
        useage(stdout);
        return 1;
    }
    ctx->mode = 0;
    ctx->progress = 0;
    ctx->verbose = 0;
    ctx->show_header = 0;
    ctx->to_stdout = 0;
    ctx->k_history_size = 32;
    ctx->use_stereo = 1;
    ctx->delete_input = 0;
    ctx->frame_size = 1024;
    ctx->predictor = 6;
    ctx->encoder = 3;
    ctx->in_file = nullptr;
    ctx->out_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
    ctx->jobs = 0;

    // A refused command line: the option's message (already formatted),
    // then the banner and the usage text.
    auto refuse = [&](const std::string& message) {
        FILE* out = console(ctx);
        std::fputs(message.c_str(), out);
        print_banner(out);
        useage(out);
        return -1;
    };
    char message[128];

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value =
            arg == "-pr" || arg == "-fr" || arg == "-en" || arg == "-kh" || arg == "-j";
        long long value = 0;
        bool number = false;
        if (takes_value) {
            if (i + 1 >= argc) return refuse("");  // like a missing file argument
            number = read_number(argv[++i], &value);
        }
        if (arg == "-c") {
            ctx->mode = 0;
        } else if (arg == "-d") {
            ctx->delete_input = 1;
        } else if (arg == "-x") {
            ctx->mode = 1;
        } else if (arg == "-s") {
            ctx->mode = 1;
            ctx->to_stdout = 1;
        } else if (arg == "-pr") {
            if (!number || value < 0 || value > 5) {
                std::snprintf(message, sizeof message, "Predictors must be between %d and %d!\n", 0, 5);
                return refuse(message);
            }
            ctx->predictor = static_cast<uint16_t>(value + 1);
        } else if (arg == "-fr") {
            if (!number || value < kMinFrameSize || value > INT32_MAX)
                return refuse("Frames must be at least 64 long!\n");
            // A frame holds whole stereo pairs.
            ctx->frame_size = static_cast<uint32_t>(value) & ~1u;
        } else if (arg == "-en") {
            if (!number || value < 1 || value > 3) {
                std::snprintf(message, sizeof message, "Encoders must be between %d and %d!\n", 1, 3);
                return refuse(message);
            }
            ctx->encoder = static_cast<uint16_t>(value);
        } else if (arg == "-kh") {
            if (!number || value < 1 || value > kMaxKHistory) {
                std::snprintf(message, sizeof message, "K history Size must be between 1 and %d\n", kMaxKHistory);
                return refuse(message);
            }
            ctx->k_history_size = static_cast<int32_t>(value);
        } else if (arg == "-j") {
            if (!number || value < 1 || value > kMaxJobs) {
                std::snprintf(message, sizeof message, "Threads must be between %d and %d!\n", 1, kMaxJobs);
                return refuse(message);
            }
            ctx->jobs = static_cast<int32_t>(value);
        } else if (arg == "-ns") {
            ctx->use_stereo = 0;
        } else if (arg == "-p") {
            ctx->progress = 1;
        } else if (arg == "-h") {
            ctx->show_header = 1;
        } else if (arg == "-v") {
            ctx->progress = 1;
            ctx->verbose = 1;
        } else {
            ctx->arg_index = i;
            return 0;
        }
    }
    return refuse("");
}

int parse_files(RunContext* ctx, char** argv) {
    const std::string arg = argv[ctx->arg_index];
    const char* extension = ctx->mode == 0 ? ".wav" : ".tvo";
    const auto dot = arg.rfind('.');
    if (dot == std::string::npos || arg.compare(dot, std::string::npos, extension) != 0) {
        std::fputs(ctx->mode == 0 ? "Tolvo can only compress files that end in a .wav!\n"
                                  : "Tolvo can only uncompress files that end in a .tvo!\n",
                   console(ctx));
        return -1;
    }
    ctx->in_name = arg;
    return 0;
}

void free_allocated(RunContext* ctx) {
    if (ctx->in_file) std::fclose(ctx->in_file);
    if (ctx->out_file && ctx->out_file != ctx->stdout_stream) std::fclose(ctx->out_file);
    ctx->in_file = nullptr;
    if (ctx->out_file != ctx->stdout_stream) ctx->out_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
}

void fail(RunContext* ctx, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ctx->error_message = text;
    handle_error(ctx);
}

void handle_error(RunContext* ctx, int status) {
    (void)ctx;
    throw TolvoError{status};
}

void exit_nicely(RunContext* ctx) {
    std::fflush(stdout);
    std::exit(ctx->exit_status);
}

void print_progress(const tolvo_statistics* stats, uint64_t count, RunContext* ctx, uint64_t total,
                    int direction) {
    // Workers' lines would interleave; a parallel run shows none.
    if (ctx->parallel) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long ds = now.tv_sec - ctx->last_progress_time.tv_sec;
    const long du = now.tv_usec - ctx->last_progress_time.tv_usec;
    if (ds <= 0 && du <= 250000) return;
    ctx->last_progress_time = now;

    FILE* out = console(ctx);
    const double f = ratio_or_zero(2.0 * static_cast<double>(count), static_cast<double>(total));
    std::fprintf(out, "Progress:%6.2f%%   ", direction ? 100.0 * f : 100.0 - 100.0 * f);
    print_elapsed(out, "Time: %ld:%.2ld   ", now.tv_sec - ctx->start_time.tv_sec);

    const int m = stats->last_mid, a = stats->last_ave;
    const char* values = direction ? "mid,ave:%6d,%6d\r" : "Pd(m,a):%6d,%6d\r";
    if (ctx->encoder == 1) {
        std::fprintf(out, direction ? "K:%3d   mid,ave:%6d,%6d\r" : "K:%3d   Pd(mid,ave):%6d,%6d\r",
                     stats->k_mid, m, a);
    } else {
        std::fprintf(out, "K(m,a):%3d,%3d   ", stats->k_mid, stats->k_ave);
        std::fprintf(out, values, m, a);
    }
    std::fflush(out);
}

void handle_verbose(RunContext* ctx, const tolvo_statistics* st, uint32_t data_length, uint64_t words) {
    FILE* out = console(ctx);
    if (ctx->progress && ctx->mode == 0 && !ctx->to_stdout) {
        std::fprintf(out, "\nCompression:%6.2f%% (of original file size)",
                     ratio_or_zero(100.0 * (2.0 * static_cast<double>(words)), 0.5 * data_length));
    }
    if (!ctx->verbose || ctx->to_stdout) return;
    std::fprintf(out, "Low Pd mid: %d\tHigh Pd mid: %d\tAverage Pd mid: %9.3f\n", st->residual_low_mid,
                 st->residual_high_mid, st->residual_mean_mid);
    std::fprintf(out, "Low Pd ave: %d\tHigh Pd ave: %d\tAverage Pd ave: %9.3f\n", st->residual_low_ave,
                 st->residual_high_ave, st->residual_mean_ave);
    if (ctx->encoder == 1) {
        std::fprintf(out, "Low K     : %d\t\tHigh K     : %d\t\tAverage K     : %9.3f", st->k_low_mid,
                     st->k_high_mid, st->k_mean_mid);
    } else {
        std::fprintf(out, "Low K mid : %d\t\tHigh K mid : %d\t\tAverage K mid : %9.3f\n", st->k_low_mid,
                     st->k_high_mid, st->k_mean_mid);
        std::fprintf(out, "Low K ave : %d\t\tHigh K ave : %d\t\tAverage K ave : %9.3f", st->k_low_ave,
                     st->k_high_ave, st->k_mean_ave);
    }
}

std::string output_name(const std::string& in_name, const char* extension) {
    return in_name.substr(0, in_name.size() - 3) + extension;
}

void check_output_is_not_input(RunContext* ctx, const std::string& output) {
    struct stat out_st{}, in_st{};
    if (stat(output.c_str(), &out_st) != 0) return;
    if (fstat(fileno(ctx->in_file), &in_st) != 0) return;
    if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)
        fail(ctx, "Can't write %s: it is the input file %s itself!", output.c_str(),
             ctx->in_name.c_str());
}

void buffer_stream(FILE* stream, std::vector<char>* storage) {
    storage->resize(1 << 16);
    std::setvbuf(stream, storage->data(), _IOFBF, storage->size());
}

bool write_through(FILE* out, const void* data, size_t bytes) {
    const int fd = fileno(out);
    if (fd < 0) return std::fwrite(data, 1, bytes, out) == bytes;
    if (std::fflush(out) != 0) return false;
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool open_input(RunContext* ctx, const std::string& name) {
    ctx->in_file = std::fopen(name.c_str(), "rb");
    if (!ctx->in_file) return false;
    struct stat st{};
    if (fstat(fileno(ctx->in_file), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder opens, but reads nothing.
        std::fclose(ctx->in_file);
        ctx->in_file = nullptr;
        return false;
    }
    std::setvbuf(ctx->in_file, nullptr, _IONBF, 0);
    return true;
}

FILE* create_output(RunContext* ctx) {
    const std::string& name = ctx->out_name;
    const auto slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Hidden, beside the output, and short enough for any name the folder
    // allows.
    std::string temp = dir + "." + base.substr(0, 200) + ".XXXXXX";
    const int fd = make_temp(ctx, &temp);
    if (fd < 0) fail(ctx, "Can't open file: %s!", name.c_str());
    ctx->temp_name = temp;
    ctx->out_file = fdopen(fd, "wb");
    if (!ctx->out_file) {
        close(fd);
        fail(ctx, "Can't open file: %s!", name.c_str());
    }
    buffer_stream(ctx->out_file, &ctx->out_buffer);
    return ctx->out_file;
}

void finish_output(RunContext* ctx) {
    if (!ctx->out_file || ctx->out_file == ctx->stdout_stream) {
        if (ctx->out_file && std::fflush(ctx->out_file) != 0)
            fail(ctx, "Error writing to %s!", "standard output");
        return;
    }
    FILE* f = ctx->out_file;
    const char* name = ctx->out_name.c_str();
    if (std::fflush(f) != 0 || std::ferror(f)) fail(ctx, "Error writing to %s!", name);
    // The output carries the input's permission bits (a private recording
    // stays private), its owner and group where the run may give them (as
    // root), and its times, so tools that go by them (make, rsync, backups)
    // see the same recording. The temporary file was private until now.
    struct stat in_st{};
    if (ctx->in_file && fstat(fileno(ctx->in_file), &in_st) == 0) {
        if (geteuid() == 0 && fchown(fileno(f), in_st.st_uid, in_st.st_gid) != 0) {
            // Another owner is a courtesy; the file is complete either way.
        }
        fchmod(fileno(f), in_st.st_mode & 0777);
        const timespec times[2] = {in_st.st_atim, in_st.st_mtim};
        futimens(fileno(f), times);
    }
    if (fsync(fileno(f)) != 0) fail(ctx, "Error writing to %s!", name);
    ctx->out_file = nullptr;
    if (std::fclose(f) != 0) fail(ctx, "Error writing to %s!", name);
}

void put_output_in_place(RunContext* ctx) {
    if (ctx->temp_name.empty()) return;
    const char* name = ctx->out_name.c_str();
    wait_for_turn(ctx);
    if (std::rename(ctx->temp_name.c_str(), name) != 0)
        fail(ctx, "Can't put %s in place: %s!", name, std::strerror(errno));
    untrack_temp(ctx);
    ctx->temp_name.clear();
    if (ctx->delete_input) {
        // The rename itself must be on disk before the input may go.
        const auto slash = ctx->out_name.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : ctx->out_name.substr(0, slash + 1);
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0) close(dfd);
        if (!synced) fail(ctx, "Could not sync the folder of %s to disk!", name);
    }
}

void commit_output(RunContext* ctx) {
    finish_output(ctx);
    put_output_in_place(ctx);
}

void discard_output(RunContext* ctx) {
    if (ctx->out_file && ctx->out_file != ctx->stdout_stream) std::fclose(ctx->out_file);
    if (ctx->out_file != ctx->stdout_stream) ctx->out_file = nullptr;
    if (!ctx->temp_name.empty()) unlink(ctx->temp_name.c_str());
    untrack_temp(ctx);
    ctx->temp_name.clear();
}

// ---- parallel runs ---------------------------------------------------------

namespace {

// A file given up because an earlier one failed: it leaves nothing and
// prints nothing, as in a run that stopped at the earlier file.
constexpr int kDiscarded = -1;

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
struct ParallelRun {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FileJob> files;
    uint32_t next = 0;                   // next file a worker takes
    uint32_t turn = 0;                   // the file that may put its output in place
    uint32_t first_failed = UINT32_MAX;  // earliest file that failed
};

void frame_size_decided(RunContext* ctx) {
    ParallelRun* run = ctx->parallel;
    if (!run) return;
    std::lock_guard hold(run->lock);
    FileJob& job = run->files[ctx->file_number];
    job.frame_size = ctx->frame_size;
    job.frame_known = true;
    run->changed.notify_all();
}

void wait_for_turn(RunContext* ctx) {
    ParallelRun* run = ctx->parallel;
    if (!run) return;
    const uint32_t me = ctx->file_number;
    {
        std::unique_lock hold(run->lock);
        run->changed.wait(hold, [&] { return run->turn == me || run->first_failed < me; });
        if (run->turn != me) throw TolvoError{kDiscarded};
    }
    // An earlier argument naming the same file may have deleted it (-d);
    // one file at a time, this one would not have opened. A name that now
    // refers to another file is the removal's check (delete_input), the
    // same as one file at a time.
    struct stat by_name{};
    if (ctx->delete_input && stat(ctx->in_name.c_str(), &by_name) != 0)
        fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
}

namespace {

// Compresses or extracts the file argument at ctx->arg_index and prints what
// goes with it; returns kExitOk or the status the run ends with.
int process_file(RunContext* ctx, char** argv) {
    if (parse_files(ctx, argv) != 0) return kExitBadCommandLine;
    try {
        if (ctx->mode == 0) {
            compress(ctx);
        } else {
            decompress(ctx);
        }
    } catch (const TolvoError& e) {
        release_after_failure(ctx);
        if (e.status == kDiscarded) return kDiscarded;
        FILE* out = console(ctx);
        std::fflush(stdout);
        std::fprintf(out, "\n%s\n", ctx->error_message.c_str());
        std::fputs("Was not able to finish. Exiting...\n", out);
        std::fflush(out);
        return e.status;
    }
    if (ctx->progress && !ctx->to_stdout) {
        timeval now{};
        gettimeofday(&now, nullptr);
        print_elapsed(console(ctx), "\nTotal elapsed time: %ld:%.2ld\n",
                      now.tv_sec - ctx->start_time.tv_sec);
    }
    return kExitOk;
}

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

}  // namespace

int tolvo_main(RunContext* ctx, int argc, char** argv) {
    ctx->stdout_was_closed = fill_standard_descriptors();
    gettimeofday(&ctx->start_time, nullptr);
    ctx->last_progress_time = ctx->start_time;
    handle_ending_signals();
    ctx->limit_growth = true;

    // Only as the first argument: anywhere else they are file names.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        print_banner(stdout);
        useage(stdout);
        return kExitOk;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", kBanner[0]);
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
