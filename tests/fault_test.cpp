// Faults of the environment, met by the real program as a user meets them:
// a full disk, a full standard output, a folder that cannot be written, an
// input that shrinks while it is read, an input that cannot be read; and
// hostile .tvo headers and streams.
//
// Every failure must end the file with its message and exit status 1 and
// leave the folder exactly as it was: no partial or temporary file, an
// existing output untouched, and with -d the input kept.
// The faults that a file's coding meets are met both ways a file can go,
// on one thread and on two (TOLVO_THREADS), with the same results.
//
// The full disk and the read-only folder are small tmpfs mounts, made only
// when running as root (the tests skip otherwise, or, for the read-only
// folder, fall back to a folder without write permission); the mounts are
// always removed again.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reference/ref_codec.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKb = 512 * 1024;  // the sanitizer's shadow memory and quarantine
#else
constexpr long kRssBoundKb = 64 * 1024;
#endif
// A hang becomes a failure (SIGXCPU) instead of a stuck test.
constexpr rlim_t kCpuSeconds = 120;

using child::Outcome;

// With stdout_fd given, standard output goes there instead of a pipe.
child::Options options(int stdout_fd = -1) {
    child::Options o;
    o.cpu_seconds = kCpuSeconds;
    o.stdout_fd = stdout_fd;
    return o;
}

Outcome run(const fs::path& dir, const Args& args, int stdout_fd = -1) {
    return child::run(dir, args, options(stdout_fd));
}

// What the program prints for a failed file.
std::string failure(const std::string& message) {
    return "\n" + message + "\nWas not able to finish. Exiting...\n";
}

Bytes read_bytes(const fs::path& p) { return wavgen::read_file(p.string()); }
void write_bytes(const fs::path& p, const Bytes& b) { wavgen::write_file(p.string(), b); }

// Every name in a folder with its size and a hash of its bytes.
using Snapshot = std::map<std::string, std::pair<uintmax_t, uint64_t>>;
Snapshot snapshot(const fs::path& dir) {
    Snapshot s;
    for (const auto& e : fs::directory_iterator(dir)) {
        uint64_t h = 1469598103934665603ull;
        uintmax_t size = 0;
        const fs::file_status st = e.symlink_status();
        if (fs::is_regular_file(st)) {
            for (uint8_t b : read_bytes(e.path())) h = (h ^ b) * 1099511628211ull;
            size = e.file_size();
        } else if (fs::is_symlink(st)) {
            for (char ch : fs::read_symlink(e.path()).string()) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
        }
        s[e.path().filename().string()] = {size, h};
    }
    return s;
}
std::string names_of(const Snapshot& s) {
    std::string out;
    for (const auto& [name, v] : s) out += " " + name;
    return out;
}

// Exit status 1, the message on the given stream and nothing on the other,
// and the folder exactly as before the run.
void expect_failed_cleanly(const Outcome& r, const std::string& message, bool on_stderr,
                           const fs::path& dir, const Snapshot& before) {
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(on_stderr ? r.err : r.out, failure(message));
    if (!on_stderr) {
        EXPECT_EQ(r.err, "");
    }
    const Snapshot after = snapshot(dir);
    EXPECT_EQ(names_of(after), names_of(before));
    EXPECT_TRUE(after == before) << "a file in " << dir << " changed";
}

// A real recording, or where the recordings are not at hand (a user's
// machine) about seven seconds of synthesized music in its place: the
// faults do not depend on what the audio is.
Bytes recording(const char* name) {
    const std::string path = std::string(TOLVO_AUDIO_DIR) + "/" + name;
    if (fs::exists(path)) return wavgen::read_file(path);
    return wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::music(300000, std::hash<std::string>{}(name))));
}

// A valid .tvo of `wav`, written by the program itself.
Bytes compressed(const Bytes& wav) {
    harness::TempDir dir;
    write_bytes(fs::path(dir.path) / "c.wav", wav);
    const Outcome r = run(dir.path, {"c.wav"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return read_bytes(fs::path(dir.path) / "c.tvo");
}

// A tmpfs mounted on a fresh folder for the life of the object.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& options) {
        if (geteuid() != 0) {
            why_ = "mounting a tmpfs needs root";
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "tolvo-fault-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            why_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = pattern;
        if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TmpfsMount() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) rmdir(path_.c_str());
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }
    bool remount_read_only() {
        return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     nullptr) == 0;
    }

private:
    std::string path_, why_;
    bool mounted_ = false;
};

const Bytes kExisting = {'e', 'x', 'i', 's', 't', 'i', 'n', 'g', '\n'};

// ---- a full disk ----------------------------------------------------------------------

enum class Mode { compress, extract };
enum class Fill { blocks, inodes };

struct FullDiskCase {
    const char* name;
    Mode mode;
    Fill fill;
    size_t room;  // bytes left free after filling the blocks
    bool delete_input;
    bool existing_output;
    const char* message;
};

// Fills the blocks of the file system at dir, then frees `room` bytes again.
void fill_blocks(const fs::path& dir, size_t room) {
    const std::string filler = (dir / "filler").string();
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(65536, 'f');
    off_t size = 0;
    for (;;) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GE(size, static_cast<off_t>(room));
    ASSERT_EQ(ftruncate(fd, size - static_cast<off_t>(room)), 0);
    close(fd);
}

// Uses up every inode of the file system at dir.
void fill_inodes(const fs::path& dir) {
    for (int i = 0;; ++i) {
        const std::string name = (dir / ("inode" + std::to_string(i))).string();
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
        close(fd);
    }
}

TEST(FaultFullDisk, OutputDoesNotFit) {
    const FullDiskCase cases[] = {
        {"compress, no room", Mode::compress, Fill::blocks, 0, false, true, "Error writing to x.tvo!"},
        {"compress -d, no room", Mode::compress, Fill::blocks, 0, true, false, "Error writing to x.tvo!"},
        {"compress -d, 16 KiB of room", Mode::compress, Fill::blocks, 16384, true, true,
         "Error writing to x.tvo!"},
        {"compress, no inode left", Mode::compress, Fill::inodes, 0, true, true, "Can't open file: x.tvo!"},
        {"extract, no room", Mode::extract, Fill::blocks, 0, false, true, "Error writing to x.wav!"},
        {"extract -d, 16 KiB of room", Mode::extract, Fill::blocks, 16384, true, false,
         "Error writing to x.wav!"},
        {"extract, no inode left", Mode::extract, Fill::inodes, 0, false, false, "Can't open file: x.wav!"},
    };
    const Bytes wav = recording("loop_breakbeat.wav");
    const Bytes tvo = compressed(wav);
    ASSERT_GT(tvo.size(), 65536u);
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const FullDiskCase& c : cases) {
            SCOPED_TRACE(c.name);
            TmpfsMount disk(c.fill == Fill::inodes ? "size=4m,nr_inodes=8" : "size=4m");
            if (!disk.ok()) GTEST_SKIP() << disk.why();
            const fs::path dir = disk.path();
            const bool compressing = c.mode == Mode::compress;
            write_bytes(dir / (compressing ? "x.wav" : "x.tvo"), compressing ? wav : tvo);
            if (c.existing_output) write_bytes(dir / (compressing ? "x.tvo" : "x.wav"), kExisting);
            if (c.fill == Fill::blocks) {
                fill_blocks(dir, c.room);
            } else {
                fill_inodes(dir);
            }
            const Snapshot before = snapshot(dir);
            Args args;
            if (c.delete_input) args.push_back("-d");
            if (!compressing) args.push_back("-x");
            args.push_back(compressing ? "x.wav" : "x.tvo");
            expect_failed_cleanly(run(dir, args), c.message, false, dir, before);
        }
    }
}

// ---- a full standard output ----------------------------------------------------------------

TEST(FaultFullStdout, ExtractionToDevFull) {
    struct Case {
        const char* name;
        size_t pcm_bytes;  // under one stdio buffer the error shows at the final flush
    };
    const Case cases[] = {{"output smaller than a buffer", 1000}, {"output of many buffers", 300000}};
    const Bytes music = recording("ambi_piano.wav");
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            harness::TempDir tmp;
            const fs::path dir = tmp.path;
            write_bytes(dir / "x.tvo",
                        compressed(wavgen::canonical_wav(Bytes(music.begin() + 44, music.begin() + 44 + c.pcm_bytes))));
            const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full < 0) GTEST_SKIP() << "no /dev/full";
            const Snapshot before = snapshot(dir);
            const Outcome r = run(dir, {"-s", "x.tvo"}, full);
            close(full);
            expect_failed_cleanly(r, "Error writing to standard output!", true, dir, before);
        }
    }
}

// ---- a folder that cannot be written -----------------------------------------------------

TEST(FaultReadOnlyFolder, OutputCannotBeCreated) {
    struct Case {
        const char* name;
        Mode mode;
        bool delete_input;
        bool existing_output;
        const char* message;
    };
    const Case cases[] = {
        {"compress over an existing output", Mode::compress, false, true, "Can't open file: x.tvo!"},
        {"compress -d", Mode::compress, true, false, "Can't open file: x.tvo!"},
        {"extract over an existing output", Mode::extract, false, true, "Can't open file: x.wav!"},
        {"extract -d", Mode::extract, true, false, "Can't open file: x.wav!"},
    };
    const Bytes wav = recording("perc_bell.wav");
    const Bytes tvo = compressed(wav);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool compressing = c.mode == Mode::compress;
        // As root permissions do not stop a write, so the folder is a tmpfs
        // remounted read-only; otherwise a folder without write permission.
        std::optional<TmpfsMount> mount_point;
        std::optional<harness::TempDir> plain;
        fs::path dir;
        if (geteuid() == 0) {
            mount_point.emplace("size=8m");
            if (!mount_point->ok()) GTEST_SKIP() << mount_point->why();
            dir = mount_point->path();
        } else {
            plain.emplace();
            dir = plain->path;
        }
        write_bytes(dir / (compressing ? "x.wav" : "x.tvo"), compressing ? wav : tvo);
        if (c.existing_output) write_bytes(dir / (compressing ? "x.tvo" : "x.wav"), kExisting);
        if (mount_point) {
            if (!mount_point->remount_read_only()) GTEST_SKIP() << "remount read-only: " << std::strerror(errno);
        } else {
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        }
        const Snapshot before = snapshot(dir);
        Args args;
        if (c.delete_input) args.push_back("-d");
        if (!compressing) args.push_back("-x");
        args.push_back(compressing ? "x.wav" : "x.tvo");
        expect_failed_cleanly(run(dir, args), c.message, false, dir, before);
        if (plain) fs::permissions(dir, fs::perms::owner_all);
    }
}

// ---- an input that shrinks ----------------------------------------------------------------

// A sparse WAV of `data_length` bytes that starts with a stretch of real audio.
void write_sparse_wav(const fs::path& path, uint32_t data_length, const Bytes& audio) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes header = wavgen::canonical_header(data_length);
    ASSERT_EQ(ftruncate(fd, 44 + static_cast<off_t>(data_length)), 0);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), 44);
    ASSERT_EQ(pwrite(fd, audio.data(), audio.size(), 44), static_cast<ssize_t>(audio.size()));
    close(fd);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The WAV is cut short from outside while the program reads it: during the
// coding, or during the check that -d makes before deleting it. The moment
// is seen from the folder: the temporary output appears, or, for the check,
// takes its final permissions (the file is complete and the check begins);
// a 256 MiB input leaves a second of work or more after it.
TEST(FaultShrinkingInput, TruncatedWhileTheProgramRuns) {
    struct Case {
        const char* name;
        bool at_the_check;  // wait for the finished temporary file (the -d check), else for any
        Args args;
        const char* message_end;
    };
    const Case cases[] = {
        {"while coding", false, {"x.wav"},
         "Your WAV file is\n corrupt and is not as long as it should be."},
        {"while coding, -d", false, {"-d", "x.wav"},
         "Your WAV file is\n corrupt and is not as long as it should be."},
        {"during the check before deleting", true, {"-d", "x.wav"},
         "x.tvo does not restore the PCM data exactly!\nThe check of x.tvo failed, so x.wav was not deleted."},
    };
    const Bytes music = recording("guit_em9.wav");
    const Bytes audio(music.begin() + 44, music.begin() + 44 + (1 << 20));
    constexpr uint32_t kDataLength = 1u << 28;
    constexpr off_t kCutTo = 44 + (1 << 19);
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            harness::TempDir tmp;
            const fs::path dir = tmp.path;
            write_sparse_wav(dir / "x.wav", kDataLength, audio);
            write_bytes(dir / "x.tvo", kExisting);

            const child::Started started = child::start(dir, c.args, options());
            ASSERT_GT(started.pid, 0);
            bool seen = false, exited = false;
            while (!seen && !exited) {
                for (const auto& e : fs::directory_iterator(dir)) {
                    const std::string name = e.path().filename().string();
                    if (name.rfind(".x.tvo.", 0) != 0) continue;
                    std::error_code ec;
                    seen |= !c.at_the_check || (fs::status(e.path(), ec).permissions() & fs::perms::all) !=
                                                   (fs::perms::owner_read | fs::perms::owner_write);
                }
                siginfo_t info{};
                exited = waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == started.pid;
                if (!seen) usleep(1000);
            }
            ASSERT_FALSE(exited && !seen) << "the program ended before the input could be cut";
            ASSERT_EQ(truncate((dir / "x.wav").c_str(), kCutTo), 0);
            const Outcome r = child::finish(started);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(ends_with(r.out, std::string(c.message_end) + "\nWas not able to finish. Exiting...\n"))
                << r.out;
            if (!c.at_the_check) {
                EXPECT_EQ(r.out.rfind("\nError: read ", 0), 0u) << r.out;
            }
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"x.tvo", "x.wav"}));
            EXPECT_EQ(fs::file_size(dir / "x.wav"), static_cast<uintmax_t>(kCutTo));
            // A .tvo that failed its check is not put in place: the old one stays.
            EXPECT_EQ(read_bytes(dir / "x.tvo"), kExisting);
        }
    }
}

// The data chunk promises more than the file holds. Reads happen a frame at
// a time, or 16384 bytes at a time within a frame of more than 8192 values
// (mode 6 reads such a frame twice), so the short read and its numbers
// depend on the frame size.
TEST(FaultShrinkingInput, DataChunkLongerThanTheFile) {
    struct Case {
        const char* name;
        Args options;
        uint32_t promised, present;  // bytes of PCM data
        int units_read, units_asked;
    };
    const Case cases[] = {
        {"default frames", {}, 40000, 30000, (30000 - 14 * 2048) / 2, 1024},
        {"short last frame", {}, 40000, 39000, (39000 - 19 * 2048) / 2, (40000 - 19 * 2048) / 2},
        {"frames of 64", {"-fr", "64"}, 5000, 4999, (4999 - 39 * 128) / 2, (5000 - 39 * 128 + 1) / 2},
        {"long frame, mode 6, second frame", {"-fr", "20000"}, 100000, 50000, (50000 - 40000) / 2, 8192},
        {"long frame, mode 6, second piece", {"-fr", "20000"}, 100000, 20000, (20000 - 16384) / 2, 8192},
        {"long frame, mode 6, last piece", {"-fr", "20000"}, 100000, 35000, (35000 - 32768) / 2, 3616},
        {"long frame, mode 2, last piece", {"-pr", "1", "-fr", "20000"}, 100000, 35000, (35000 - 32768) / 2,
         3616},
        {"nothing present", {"-en", "1"}, 4000, 0, 0, 1024},
    };
    const Bytes music = recording("bass_voxy_c.wav");
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            harness::TempDir tmp;
            const fs::path dir = tmp.path;
            Bytes wav = wavgen::canonical_header(c.promised);
            wav.insert(wav.end(), music.begin() + 44, music.begin() + 44 + c.present);
            write_bytes(dir / "x.wav", wav);
            write_bytes(dir / "x.tvo", kExisting);
            Args args = c.options;
            args.insert(args.begin(), "-d");
            args.push_back("x.wav");
            const Snapshot before = snapshot(dir);
            char message[512];
            std::snprintf(message, sizeof message,
                          "Error: read %d units out of %d units.\n Error Reading PCM stream. Short Block "
                          "count. Your WAV file is\n corrupt and is not as long as it should be.",
                          c.units_read, c.units_asked);
            expect_failed_cleanly(run(dir, args), message, false, dir, before);
        }
    }
}

// ---- an input that cannot be read ------------------------------------------------------

// A read error in the middle of a file needs a failing device, which this
// machine cannot provide cheaply (no device-mapper); these inputs fail on
// their first read: a folder (EISDIR) and a link to /proc/self/mem, whose
// offset 0 is never mapped (EIO).
TEST(FaultReadError, InputCannotBeRead) {
    struct Case {
        const char* name;
        const char* input;
        bool folder;  // else a link to /proc/self/mem
        const char* message;
    };
    const Case cases[] = {
        {"WAV that is a folder", "x.wav", true, "Can't open file: x.wav!"},
        {"WAV with an I/O error", "x.wav", false, "Error reading from x.wav!"},
        {"TVO that is a folder", "x.tvo", true, "Can't open file: x.tvo!"},
        {"TVO with an I/O error", "x.tvo", false, "Error reading from x.tvo!"},
    };
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            harness::TempDir tmp;
            const fs::path dir = tmp.path;
            if (c.folder) {
                fs::create_directory(dir / c.input);
            } else {
                fs::create_symlink("/proc/self/mem", dir / c.input);
            }
            const bool compressing = std::string(c.input) == "x.wav";
            write_bytes(dir / (compressing ? "x.tvo" : "x.wav"), kExisting);
            const Snapshot before = snapshot(dir);
            Args args = {"-d"};
            if (!compressing) args.push_back("-x");
            args.push_back(c.input);
            expect_failed_cleanly(run(dir, args), c.message, false, dir, before);
        }
    }
}

// ---- hostile .tvo files --------------------------------------------------------------------

void set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void set32(Bytes& b, size_t at, uint32_t v) {
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}

Bytes clip(const char* name, size_t bytes) {
    const Bytes w = recording(name);
    return Bytes(w.begin() + 44, w.begin() + 44 + static_cast<std::ptrdiff_t>(bytes));
}

Bytes encoded(const Bytes& pcm, int encoder, int mode, int k_history, uint32_t frame) {
    ref::Settings s;
    s.encoder = encoder;
    s.predictor_mode = mode;
    s.k_history_size = k_history;
    s.frame_size = frame;
    return ref::encode(pcm, s);
}

// Extracts x.tvo in a fresh folder; bounded time (the child's CPU limit)
// and memory (its peak RSS) whatever the header says.
struct Extracted {
    Outcome outcome;
    std::optional<Bytes> wav;  // x.wav, when one was left
};
Extracted extract(const Bytes& tvo) {
    harness::TempDir tmp;
    const fs::path dir = tmp.path;
    write_bytes(dir / "x.tvo", tvo);
    Extracted e;
    e.outcome = run(dir, {"-x", "x.tvo"});
    EXPECT_EQ(e.outcome.term_signal, 0);
    EXPECT_LT(e.outcome.max_rss_kb, kRssBoundKb);
    size_t names = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++names;
        EXPECT_TRUE(entry.path().filename() == "x.tvo" || entry.path().filename() == "x.wav")
            << entry.path();
    }
    if (fs::exists(dir / "x.wav")) e.wav = read_bytes(dir / "x.wav");
    EXPECT_EQ(names, e.wav ? 2u : 1u);
    return e;
}

// A header field written over: its offset, width in bytes and value.
struct Edit {
    size_t offset;
    int width;
    uint32_t value;
};
void apply(Bytes& tvo, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        if (e.width == 2) set16(tvo, e.offset, e.value);
        if (e.width == 4) set32(tvo, e.offset, e.value);
    }
}
constexpr size_t kEncoder = 6, kPredictor = 8, kKHistory = 10, kDataLengthField = 12, kFrameSize = 16,
                 kStereo = 20;
constexpr size_t kWholeStream = SIZE_MAX;

TEST(FaultHostileHeader, RefusedWithItsMessage) {
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        size_t keep;  // bytes of the stream kept after the header
        const char* message;
        uint32_t frame_size = 1024;  // as encoded; above the data length one frame
    };
    const Case cases[] = {
        {"K history 0", {{kKHistory, 2, 0}}, kWholeStream, "Invalid K History Size: 0."},
        {"K history 65535", {{kKHistory, 2, 65535}}, kWholeStream, "Invalid K History Size: -1."},
        {"K history 257", {{kKHistory, 2, 257}}, kWholeStream, "Invalid K History Size: 257."},
        {"encoder 0", {{kEncoder, 2, 0}}, kWholeStream, "Invalid Encoder Version: 0."},
        {"encoder 4", {{kEncoder, 2, 4}}, kWholeStream, "Invalid Encoder Version: 4."},
        {"predictor 7", {{kPredictor, 2, 7}}, kWholeStream, "Invalid Predictor Version: 7."},
        {"frame size 0 in mode 6", {{kFrameSize, 4, 0}}, kWholeStream, "Invalid Frame Size: 0."},
        {"frame size 63 in mode 6", {{kFrameSize, 4, 63}}, kWholeStream, "Invalid Frame Size: 63."},
        {"stereo flag 2", {{kStereo, 2, 2}}, kWholeStream, "Invalid Stereo Option: 2."},
        {"data length 0xFFFFFFFF, 64 stream words", {{kDataLengthField, 4, 0xFFFFFFFFu}}, 256,
         "In Error reading from x.tvo!"},
        {"data length and frame size 0xFFFFFFFF", {{kDataLengthField, 4, 0xFFFFFFFFu}, {kFrameSize, 4, 0xFFFFFFFFu}},
         4096, "In Error reading from x.tvo!", 0xFFFFFFFFu},
        {"stream cut to one word", {}, 4, "In Error reading from x.tvo!"},
    };
    const Bytes pcm = clip("loop_amen_full.wav", 40000);
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes tvo = encoded(pcm, 3, 6, 32, c.frame_size);
            apply(tvo, c.edits);
            if (c.keep != kWholeStream) tvo.resize(24 + c.keep);
            const Extracted e = extract(tvo);
            EXPECT_EQ(e.outcome.exit_code, 1);
            EXPECT_EQ(e.outcome.out, failure(c.message));
            EXPECT_FALSE(e.wav.has_value());
        }
    }
}

// Headers that look odd but decode: each must give back the PCM data.
TEST(FaultHostileHeader, DecodedExactly) {
    struct Case {
        const char* name;
        int encoder, mode, k_history;
        uint32_t frame_size;  // as encoded: one frame when it exceeds the data
        std::vector<Edit> edits;
    };
    const Case cases[] = {
        {"frame size 0xFFFFFFFF, mode 6", 3, 6, 32, 0xFFFFFFFFu, {{kFrameSize, 4, 0xFFFFFFFFu}}},
        {"frame size 0xFFFFFFFE, mode 6", 2, 6, 32, 0xFFFFFFFEu, {{kFrameSize, 4, 0xFFFFFFFEu}}},
        {"frame size 0xFFFFFFFF, mode 2", 1, 2, 32, 1024, {{kFrameSize, 4, 0xFFFFFFFFu}}},
        {"frame size 0 outside mode 6", 3, 5, 32, 1024, {{kFrameSize, 4, 0}}},
        {"K history 1", 3, 6, 1, 1024, {}},
        {"K history 256", 3, 6, 256, 1024, {}},
        {"K history 256 with encoder 1, where it is unused", 1, 4, 256, 1024, {}},
    };
    const Bytes pcm = clip("guit_em9.wav", 60002);
    const Bytes expected = wavgen::canonical_wav(pcm);
    for (const int threads : child::kThreadCounts) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "two threads");
        const child::Threads use(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes tvo = encoded(pcm, c.encoder, c.mode, c.k_history, c.frame_size);
            apply(tvo, c.edits);
            const Extracted e = extract(tvo);
            EXPECT_EQ(e.outcome.exit_code, 0) << e.outcome.out;
            ASSERT_TRUE(e.wav.has_value());
            EXPECT_TRUE(*e.wav == expected);
        }
    }
}

// A frame size below 64 outside mode 6 leaves the stereo flag unchecked; any
// value but 1 then means left and right coded as they are.
TEST(FaultHostileHeader, UncheckedStereoFlagMeansNoTransform) {
    const Bytes pcm = clip("loop_breakbeat.wav", 20000);
    ref::Settings s;
    s.predictor_mode = 3;
    s.use_stereo = false;
    const Bytes plain = ref::encode(pcm, s);
    for (const uint16_t flag : {uint16_t{5}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(flag);
        Bytes tvo = plain;
        apply(tvo, {{kFrameSize, 4, 32}, {kStereo, 2, flag}});
        const Extracted e = extract(tvo);
        EXPECT_EQ(e.outcome.exit_code, 0) << e.outcome.out;
        ASSERT_TRUE(e.wav.has_value());
        EXPECT_TRUE(*e.wav == wavgen::canonical_wav(pcm));
    }
}

// A mode-6 stream of encoder 2 written field by field: two frames of 32
// pairs, each opened by its ave and mid order codes. The first pair's
// residuals are -5 and -7, all others 0, so the values follow whatever
// order each frame names and the codes decide the output.
Bytes two_frame_stream(int ave_code_1, int mid_code_1, int ave_code_2, int mid_code_2) {
    std::string bits;
    auto field = [&bits](uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) ? '1' : '0');
    };
    int k_mid = 8, k_ave = 8;
    auto code = [&bits](int32_t residual, int* k) {
        bits += ref::rice_code_bits(residual, *k);
        const uint32_t m = static_cast<uint32_t>(residual < 0 ? -residual : residual);
        *k = (*k + static_cast<int>(ref::new_k(m)) + 1) / 2;
    };
    for (int frame = 0; frame < 2; ++frame) {
        field(static_cast<uint32_t>(frame ? ave_code_2 : ave_code_1), 3);
        field(static_cast<uint32_t>(frame ? mid_code_2 : mid_code_1), 3);
        for (int pair = 0; pair < 32; ++pair) {
            const bool first = frame == 0 && pair == 0;
            code(first ? -5 : 0, &k_mid);
            code(first ? -7 : 0, &k_ave);
        }
    }
    Bytes tvo = {'T', 'L', 'V', 'O'};
    for (uint32_t v : {1u, 2u, 6u, 32u}) {
        tvo.push_back(static_cast<uint8_t>(v));
        tvo.push_back(0);
    }
    for (uint32_t v : {256u, 64u}) {
        for (int i = 0; i < 4; ++i) tvo.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    tvo.insert(tvo.end(), {1, 0, 0, 0});
    const Bytes words = ref::pack_bits(bits);
    tvo.insert(tvo.end(), words.begin(), words.end());
    return tvo;
}

// Order codes 0, 5, 6 and 7 are never written; a decoder takes them as
// order 3 (code 4), in the first frame and in a later one.
TEST(FaultHostileHeader, UnusedOrderCodesMeanOrderThree) {
    const Extracted order3 = extract(two_frame_stream(4, 4, 4, 4));
    ASSERT_EQ(order3.outcome.exit_code, 0) << order3.outcome.out;
    ASSERT_TRUE(order3.wav.has_value());
    const ref::Decoded model = ref::decode(two_frame_stream(4, 4, 4, 4));
    ASSERT_TRUE(model.ok) << model.error;
    EXPECT_TRUE(*order3.wav == wavgen::canonical_wav(model.pcm));
    // The codes matter: order 0 in the second frame gives other samples.
    const Extracted order0 = extract(two_frame_stream(4, 4, 1, 1));
    ASSERT_TRUE(order0.wav.has_value());
    EXPECT_FALSE(*order0.wav == *order3.wav);

    struct Case {
        const char* name;
        int codes[4];
    };
    const Case cases[] = {
        {"ave code 0, first frame", {0, 4, 4, 4}}, {"mid code 5, first frame", {4, 5, 4, 4}},
        {"both 6, first frame", {6, 6, 4, 4}},     {"ave code 7, second frame", {4, 4, 7, 4}},
        {"mid code 0, second frame", {4, 4, 4, 0}}, {"5 and 7, second frame", {4, 4, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Extracted e = extract(two_frame_stream(c.codes[0], c.codes[1], c.codes[2], c.codes[3]));
        EXPECT_EQ(e.outcome.exit_code, 0) << e.outcome.out;
        ASSERT_TRUE(e.wav.has_value());
        EXPECT_TRUE(*e.wav == *order3.wav);
    }
}

}  // namespace
