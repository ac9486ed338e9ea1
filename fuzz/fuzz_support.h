// Helpers shared by the fuzz targets: the failure hook, little-endian
// fields, WAV bytes, decoding a .tvo held in memory and compressing a WAV
// file in a private temporary directory.
//
// The targets are also compiled into the test suite (tests/fuzz_replay_test.cpp),
// which defines TOLVO_FUZZ_THROW so that a failed check becomes an exception
// the test reports instead of an abort.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "program.h"
#include "wav.h"

namespace tolvo_fuzz {

using Bytes = std::vector<uint8_t>;

// A check failed: the input shows a fault. Under libFuzzer the abort is the
// crash report; in the replay test it is an exception.
[[noreturn]] inline void check_failed(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void check_failed(const char* file, int line, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
#ifdef TOLVO_FUZZ_THROW
    throw std::runtime_error(std::string(file) + ":" + std::to_string(line) + ": " + text);
#else
    std::fprintf(stderr, "\n%s:%d: fuzz check failed: %s\n", file, line, text);
    std::fflush(stderr);
    std::abort();
#endif
}

#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) ::tolvo_fuzz::check_failed(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put_id(Bytes& out, const char* id) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id[i]));
}

// The 44-byte header the decoder must write in front of `data_length` bytes,
// built here field by field rather than by the library.
inline Bytes canonical_wav_header(uint32_t data_length) {
    Bytes h;
    put_id(h, "RIFF");
    put32(h, data_length + 36);
    put_id(h, "WAVE");
    put_id(h, "fmt ");
    put32(h, 16);
    put16(h, 1);       // PCM
    put16(h, 2);       // channels
    put32(h, 44100);   // rate
    put32(h, 176400);  // bytes per second
    put16(h, 4);       // block align
    put16(h, 16);      // bits
    put_id(h, "data");
    put32(h, data_length);
    return h;
}

// Collects what a stream writes, in memory.
class MemoryOutput {
public:
    MemoryOutput() : file_(open_memstream(&buffer_, &length_)) {}
    ~MemoryOutput() {
        if (file_) std::fclose(file_);
        std::free(buffer_);
    }
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;

    FILE* file() const { return file_; }
    Bytes take() {
        std::fflush(file_);
        Bytes out(reinterpret_cast<uint8_t*>(buffer_), reinterpret_cast<uint8_t*>(buffer_) + length_);
        return out;
    }

private:
    char* buffer_ = nullptr;
    size_t length_ = 0;
    FILE* file_;
};

struct Decoded {
    bool ok = false;
    int status = 0;       // exit status of a refused file
    std::string message;  // the file's message when refused
    Bytes output;         // what was written to the output stream
};

// Decodes a whole .tvo held in memory the way `tolvo -s` does. With `compare`
// set, the restored PCM data is checked against those bytes instead of being
// written (the check that runs before -d deletes an input).
inline Decoded decode_in_memory(const Bytes& tvo, const Bytes* compare = nullptr) {
    Bytes input = tvo;
    input.push_back(0);  // fmemopen needs a buffer, even for an empty file
    Bytes expected = compare ? *compare : Bytes{};
    expected.push_back(0);

    Decoded result;
    MemoryOutput out;
    RunContext ctx;
    ctx.mode = 1;
    ctx.to_stdout = 1;
    ctx.in_name = "fuzz.tvo";
    ctx.stdout_stream = out.file();
    ctx.in_file = fmemopen(input.data(), tvo.size(), "rb");
    FUZZ_CHECK(ctx.in_file != nullptr, "fmemopen failed");
    FILE* compare_file = nullptr;
    if (compare) {
        compare_file = fmemopen(expected.data(), compare->size(), "rb");
        FUZZ_CHECK(compare_file != nullptr, "fmemopen failed");
        ctx.compare_file = compare_file;
    }
    try {
        TolvoFileHeader hdr;
        parse_tolvo_header(&hdr, &ctx);
        decode_stream(&hdr, &ctx);
        commit_output(&ctx);
        result.ok = true;
    } catch (const TolvoError& e) {
        result.status = e.status;
        result.message = ctx.error_message;
    }
    if (ctx.in_file) std::fclose(ctx.in_file);
    if (compare_file) std::fclose(compare_file);
    result.output = out.take();
    return result;
}

inline Bytes read_file(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "can't create %s", path.c_str());
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "can't write %s",
               path.c_str());
    FUZZ_CHECK(std::fclose(f) == 0, "can't write %s", path.c_str());
}

inline bool file_exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Names in a directory, "." and ".." left out.
inline std::vector<std::string> directory_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// One private directory per process, emptied before each input and removed
// at exit. Under $TOLVO_FUZZ_TMP when set (fuzz/run.sh points it into its
// scratch area), else in /dev/shm.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TOLVO_FUZZ_TMP");
        std::string root = base && *base ? base : "/dev/shm";
        mkdir(root.c_str(), 0700);
        std::string templ = root + "/tolvo-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(templ.data()) != nullptr, "can't create a directory in %s", root.c_str());
        path_ = templ;
    }
    ~ScratchDir() {
        clear();
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void clear() const {
        for (const std::string& name : directory_names(path_)) unlink((path_ + "/" + name).c_str());
    }

private:
    std::string path_;
};

inline ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

// Options of one compression, as the command line would set them.
struct CompressOptions {
    uint16_t encoder = 3;
    uint16_t predictor = 6;  // -pr value plus one
    int32_t k_history_size = 32;
    uint32_t frame_size = 1024;
    int32_t use_stereo = 1;
    int32_t delete_input = 0;
    int32_t verbose = 0;  // -v (also -p); its console output is thrown away
};

struct Compressed {
    bool ok = false;
    int status = 0;
    std::string message;
    uint32_t frame_size = 0;  // the frame size compress left in the context
};

// Standard output pointed at /dev/null for a while (the -v statistics).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, 1);
        if (null_fd >= 0) close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// Compresses wav_path (which ends in .wav) into the .tvo beside it, the way
// the program's file loop does, including its cleanup after a failure.
inline Compressed compress_file(const std::string& wav_path, const CompressOptions& o) {
    Compressed result;
    RunContext ctx;
    ctx.mode = 0;
    ctx.encoder = o.encoder;
    ctx.predictor = o.predictor;
    ctx.k_history_size = o.k_history_size;
    ctx.frame_size = o.frame_size;
    ctx.use_stereo = o.use_stereo;
    ctx.delete_input = o.delete_input;
    ctx.verbose = o.verbose;
    ctx.progress = o.verbose;
    ctx.in_name = wav_path;
    try {
        if (o.verbose) {
            QuietStdout quiet;
            compress(&ctx);
        } else {
            compress(&ctx);
        }
        result.ok = true;
        result.status = ctx.exit_status;
    } catch (const TolvoError& e) {
        discard_output(&ctx);
        if (ctx.in_file) std::fclose(ctx.in_file);
        ctx.in_file = nullptr;
        result.status = e.status;
        result.message = ctx.error_message;
    }
    result.frame_size = ctx.frame_size;
    return result;
}

}  // namespace tolvo_fuzz
