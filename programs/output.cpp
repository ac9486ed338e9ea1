// Output files and the signals that must not leave them half-written:
// every output is made under a hidden temporary name beside its final one,
// synced, and renamed into place when complete; a signal that ends the run
// removes the temporaries first.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure.h"
#include "manifest.h"

namespace {


// Temporary output files to remove when the run is interrupted: one slot
// per worker, then one per finished file of a parallel run waiting for its
// turn; each written only by the thread that owns the file and read by the
// handler. `creating` covers the moment a slot's name is written: that
// thread has the signals blocked then, and a handler running in another
// thread waits for it to pass.
struct TempSlot {
    char path[4096];
    std::atomic<bool> active;
    std::atomic<bool> creating;
};
static_assert(std::atomic<bool>::is_always_lock_free);
// Zero before the program runs, so that start-up leaves the megabytes of
// slots untouched (a constructor would fault in every page of them).
constinit TempSlot g_temp[kMaxJobs + kWaitingSlots]{};

// Every signal whose default action ends the process: each of them removes
// the temporary files first and then ends the process by the same signal,
// so that whoever started it sees the usual status.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// The signals the handler is installed for (blocked while a temporary file
// is made), filled once at start-up before any worker starts.
sigset_t g_handled;

// Set by the handler before it looks at the slots. The other threads go on
// meanwhile: one about to note a temporary file then makes none and waits
// for the end, so no file appears in a slot the handler has passed.
std::atomic<bool> g_ending{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

extern "C" void remove_temp_and_die(int sig) {
    g_ending = true;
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

// Makes the temporary file from its template and notes it for the handler.
int make_temp(const RunContext* ctx, std::string* path) {
    TempSlot& slot = g_temp[ctx->worker];
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &g_handled, &before);
    slot.active = false;
    slot.creating = true;
    if (g_ending) {
        slot.creating = false;
        wait_for_the_end();
    }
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

}  // namespace

void move_temp_to_slot(RunContext* ctx, uint32_t slot) {
    TempSlot& from = g_temp[ctx->worker];
    TempSlot& to = g_temp[slot];
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &g_handled, &before);
    to.active = false;
    to.creating = true;
    if (g_ending) {
        to.creating = false;
        wait_for_the_end();
    }
    if (from.active) {
        std::memcpy(to.path, from.path, std::strlen(from.path) + 1);
        // Noted in both for a moment: a signal then removes it twice.
        to.active = true;
        from.active = false;
    }
    to.creating = false;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ctx->worker = slot;
}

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
    const off_t before = lseek(fd, 0, SEEK_CUR);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    // The output is synced before it goes in place. Started every few
    // megabytes, its writeback runs beside the coding instead of all in
    // that sync: on a disk, 7 files at a time finish 15 to 30 % sooner.
    // Only a start (it waits for nothing); a pipe has no offset.
    constexpr off_t kWritebackBytes = 8 << 20;
    if (const off_t after = before + (p - static_cast<const char*>(data));
        before >= 0 && before / kWritebackBytes != after / kWritebackBytes)
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

namespace {

// What a new file's permission bits are, 0666 less the umask; read at
// start-up, before any thread could be making a file.
mode_t g_new_file_mode = 0644;

// A file that -c -m made joins the manifest once it is in place.
void join_manifest(const RunContext* ctx) {
    if (ctx->manifest && !ctx->pcm_md5_hex.empty())
        ctx->manifest->add(ctx->arg_index, ctx->pcm_md5_hex, ctx->tvo_to_stdout ? "-" : ctx->out_name);
}

}  // namespace

bool written_in_place(const std::string& name) {
    // /dev/stdout, /proc/self/fd/N: what they stand for, not a name to
    // replace, even when it is a regular file.
    if (name.rfind("/dev/", 0) == 0 || name.rfind("/proc/", 0) == 0) return true;
    struct stat st{};
    return stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

void note_umask() {
    const mode_t mask = umask(022);
    umask(mask);
    g_new_file_mode = 0666 & ~mask;
}

bool open_input(RunContext* ctx, const std::string& name) {
    if (ctx->from_stdin) {
        // A descriptor of its own: closing the stream leaves 0 open.
        const int fd = dup(STDIN_FILENO);
        ctx->in_file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!ctx->in_file && fd >= 0) close(fd);
    } else {
        ctx->in_file = std::fopen(name.c_str(), "rb");
    }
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
    ctx->out_direct = false;
    if (ctx->tvo_to_stdout) {
        ctx->out_file = ctx->stdout_stream;
        ctx->out_direct = true;
        if (ctx->out_file == stdout) buffer_stream(ctx->out_file, &ctx->out_buffer);
        return ctx->out_file;
    }
    if (!ctx->named_output.empty() && written_in_place(name)) {
        ctx->out_file = std::fopen(name.c_str(), "wb");
        if (!ctx->out_file) fail(ctx, "Can't open file: %s!", name.c_str());
        ctx->out_direct = true;
        buffer_stream(ctx->out_file, &ctx->out_buffer);
        return ctx->out_file;
    }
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
    if (ctx->out_direct) {
        // A device or pipe keeps its own mode and times.
        ctx->out_file = nullptr;
        if (std::fclose(f) != 0) fail(ctx, "Error writing to %s!", name);
        return;
    }
    // The output carries the input's permission bits (a private recording
    // stays private), its owner and group where the run may give them (as
    // root), and its times, so tools that go by them (make, rsync, backups)
    // see the same recording. The temporary file was private until now.
    struct stat in_st{};
    if (ctx->in_file && fstat(fileno(ctx->in_file), &in_st) == 0 && S_ISREG(in_st.st_mode)) {
        if (geteuid() == 0 && fchown(fileno(f), in_st.st_uid, in_st.st_gid) != 0) {
            // Another owner is a courtesy; the file is complete either way.
        }
        fchmod(fileno(f), in_st.st_mode & 0777);
        const timespec times[2] = {in_st.st_atim, in_st.st_mtim};
        futimens(fileno(f), times);
    } else {
        // From a pipe, or no input (a manifest): a new file's mode.
        fchmod(fileno(f), g_new_file_mode);
    }
    if (fsync(fileno(f)) != 0) fail(ctx, "Error writing to %s!", name);
    ctx->out_file = nullptr;
    if (std::fclose(f) != 0) fail(ctx, "Error writing to %s!", name);
}

void put_output_in_place(RunContext* ctx) {
    if (ctx->temp_name.empty()) return join_manifest(ctx);
    const char* name = ctx->out_name.c_str();
    if (ctx->parallel) ctx->parallel->wait_for_turn(ctx);
    if (std::rename(ctx->temp_name.c_str(), name) != 0)
        fail(ctx, "Can't put %s in place: %s!", name, std::strerror(errno));
    untrack_temp(ctx);
    ctx->temp_name.clear();
    join_manifest(ctx);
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

void free_allocated(RunContext* ctx) {
    if (ctx->in_file) std::fclose(ctx->in_file);
    if (ctx->out_file && ctx->out_file != ctx->stdout_stream) std::fclose(ctx->out_file);
    ctx->in_file = nullptr;
    if (ctx->out_file != ctx->stdout_stream) ctx->out_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
}
