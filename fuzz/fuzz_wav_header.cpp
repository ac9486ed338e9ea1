// Fuzz target: arbitrary bytes as a WAV file, read by the program's WAV
// reader (programs/wav.h, parse_wave_header), the one part of the program
// that a fuzzer drives: the coding is the library's, fuzzed through its
// interface by the other targets.
//
// The bytes are read twice: from an anonymous memory file, so the reader
// meets a real regular file (a length left unfilled asks for its size), and
// from a pipe, which cannot seek and has no size. Each result is compared
// with a small model of the header walk written here from the reader's
// rules: RIFF, WAVE, chunks skipped by their length plus a pad byte for odd
// lengths, an fmt chunk of at least 16 bytes (PCM, or extensible PCM with
// its 24 extension bytes), its remaining bytes skipped, then the data
// chunk, whose length a writer into a pipe leaves unfilled (0xFFFFFFFF, or
// 0 with a RIFF length of 0 or 0xFFFFFFFF): the data then runs to the end.
// A file is accepted or refused with the same message, and an accepted one
// leaves the input at the same offset with the same data length, or with
// the length unknown when a pipe's is unfilled.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure.h"
#include "fuzz_support.h"
#include "wav.h"

#ifndef TOLVO_FUZZ_ENTRY
#define TOLVO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_wav_header_detail {

struct Expected {
    bool ok = false;
    std::string message;
    uint32_t data_length = 0;
    bool length_unknown = false;
    uint64_t data_offset = 0;
};

// Reads and seeks over the bytes the way buffered reading of a file does: a
// read that finds too few bytes takes what there is and fails; a seek may
// go past the end, after which reads fail.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool read(void* dst, size_t n) {
        if (pos_ >= size_) return false;
        if (size_ - pos_ < n) {
            pos_ = size_;
            return false;
        }
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool read16(uint16_t* v) {
        uint8_t b[2];
        if (!read(b, 2)) return false;
        *v = tolvo_fuzz::get16(b);
        return true;
    }
    bool read32(uint32_t* v) {
        uint8_t b[4];
        if (!read(b, 4)) return false;
        *v = tolvo_fuzz::get32(b);
        return true;
    }
    void skip(uint64_t n) { pos_ += n; }
    uint64_t pos() const { return pos_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

bool find_chunk(Cursor& in, const char* wanted) {
    char id[4];
    bool have_id = in.read(id, 4);
    while (have_id && std::memcmp(id, wanted, 4) != 0) {
        uint32_t length = 0;
        if (!in.read32(&length)) return false;
        in.skip(static_cast<uint64_t>(length) + (length & 1));
        have_id = in.read(id, 4);
    }
    return have_id;
}

Expected refuse(std::string message) {
    Expected e;
    e.message = std::move(message);
    return e;
}

Expected model(const uint8_t* data, size_t size, bool pipe) {
    static const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    Cursor in(data, size);
    char id[4];
    if (!in.read(id, 4) || std::memcmp(id, "RIFF", 4) != 0)
        return refuse("File does not contain a RIFF header!");
    uint32_t riff_length = 0;  // 0 also when cut short, as the reader keeps it
    in.read32(&riff_length);
    if (!in.read(id, 4) || std::memcmp(id, "WAVE", 4) != 0)
        return refuse("File does not contain a WAVE Header!");
    if (!find_chunk(in, "fmt ")) return refuse("Could not find the fmt chunk in the WAV header!");

    uint32_t fmt_length = 0;
    uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
    uint32_t rate = 0, byte_rate = 0;
    if (!in.read32(&fmt_length) || fmt_length < 16 || !in.read16(&tag) || (tag != 1 && tag != 0xFFFE))
        return refuse("WAV file contains non PCM data!");
    if (!in.read16(&channels) || channels != 2)
        return refuse("This is a Mono WAV file. Tolvo can only compress stereo files.");
    if (!in.read32(&rate) || rate != 44100) {
        char text[128];
        std::snprintf(text, sizeof text, "Tolvo can only compress 44100 hz WAV Files. This one is %lu hz.",
                      static_cast<unsigned long>(rate));
        return refuse(text);
    }
    in.read32(&byte_rate);
    in.read16(&block_align);
    if (!in.read16(&bits) || bits != 16) {
        char text[128];
        std::snprintf(text, sizeof text, "Tolvo can only compress 16 bit data files. This one is %ld bits.",
                      static_cast<long>(static_cast<int16_t>(bits)));
        return refuse(text);
    }
    uint32_t fmt_read = 16;
    if (tag == 0xFFFE) {
        uint8_t ext[24];
        if (fmt_length < 40 || !in.read(ext, sizeof ext) || tolvo_fuzz::get16(ext + 8) != 1 ||
            std::memcmp(ext + 10, kGuidTail, sizeof kGuidTail) != 0)
            return refuse("WAV file contains non PCM data!");
        fmt_read = 40;
    }
    in.skip(static_cast<uint64_t>(fmt_length - fmt_read) + (fmt_length & 1));

    Expected e;
    if (!find_chunk(in, "data") || !in.read32(&e.data_length))
        return refuse("Could not find the data chunk in the WAV header!");
    const bool unfilled = e.data_length == 0xFFFFFFFFu ||
                          (e.data_length == 0 && (riff_length == 0 || riff_length == 0xFFFFFFFFu));
    if (e.data_length == 0 && !unfilled) return refuse("WAV file contains NO PCM data!");
    if (unfilled && pipe) {
        e.length_unknown = true;
    } else if (unfilled) {
        const uint64_t rest = in.size() > in.pos() ? in.size() - in.pos() : 0;
        if (rest == 0) return refuse("WAV file contains NO PCM data!");
        e.data_length = static_cast<uint32_t>(rest);  // inputs are far below 4 GiB
    }
    e.ok = true;
    e.data_offset = in.pos();
    return e;
}

struct Read {
    bool ok = false;
    int status = 0;
    std::string message;
    WavHeader wav{};
    uint64_t data_offset = 0;  // the bytes before those left to read
};

// Reads the header from `in`, then counts what is left to read after it.
Read read_header(FILE* in, size_t size) {
    FUZZ_CHECK(in != nullptr, "fdopen failed");
    RunContext ctx;
    ctx.in_name = "fuzz.wav";
    ctx.in_file = in;
    Read r;
    try {
        parse_wave_header(&r.wav, &ctx);
        r.ok = true;
    } catch (const TolvoError& e) {
        r.status = e.status;
        r.message = ctx.error_message;
    }
    if (r.ok) {
        uint64_t rest = 0;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) rest += n;
        FUZZ_CHECK(rest <= size, "%llu bytes left of %zu", static_cast<unsigned long long>(rest), size);
        r.data_offset = size - rest;
    }
    std::fclose(in);
    return r;
}

void write_all(int fd, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        FUZZ_CHECK(n > 0, "write to the memory file or pipe failed");
        written += static_cast<size_t>(n);
    }
}

Read read_from_file(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz.wav", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    write_all(fd, data, size);
    lseek(fd, 0, SEEK_SET);
    return read_header(fdopen(fd, "rb"), size);
}

// The whole input goes into the pipe before the reader starts, so it has to
// fit the pipe's buffer, 64 KiB.
bool fits_a_pipe(size_t size) { return size <= 65536; }

Read read_from_pipe(const uint8_t* data, size_t size) {
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0, "pipe failed");
    write_all(fds[1], data, size);
    close(fds[1]);
    return read_header(fdopen(fds[0], "rb"), size);
}

void compare(const Read& got, const Expected& want, const char* source) {
    if (!got.ok) {
        FUZZ_CHECK(got.status == kExitFileFailed, "%s: refused with status %d", source, got.status);
        FUZZ_CHECK(!want.ok, "%s: refused a header the model accepts: %s", source, got.message.c_str());
        FUZZ_CHECK(got.message == want.message, "%s: message \"%s\", expected \"%s\"", source,
                   got.message.c_str(), want.message.c_str());
        return;
    }
    const WavHeader& wav = got.wav;
    FUZZ_CHECK(want.ok, "%s: accepted a header the model refuses with \"%s\"", source, want.message.c_str());
    FUZZ_CHECK(wav.channels == 2 && wav.sample_rate == 44100 && wav.bits_per_sample == 16,
               "%s: accepted %u channels, %u Hz, %u bits", source, wav.channels, wav.sample_rate,
               wav.bits_per_sample);
    FUZZ_CHECK(wav.format_tag == 1 || wav.format_tag == 0xFFFE, "%s: accepted format tag %u", source,
               wav.format_tag);
    FUZZ_CHECK(std::memcmp(wav.riff_id, "RIFF", 4) == 0 && std::memcmp(wav.wave_id, "WAVE", 4) == 0 &&
                   std::memcmp(wav.fmt_id, "fmt ", 4) == 0 && std::memcmp(wav.data_id, "data", 4) == 0,
               "%s: chunk ids not filled in", source);
    FUZZ_CHECK(wav.length_unknown == want.length_unknown, "%s: the length is %s", source,
               wav.length_unknown ? "unknown" : "known");
    FUZZ_CHECK(wav.data_length == want.data_length, "%s: data length %u, expected %u", source, wav.data_length,
               want.data_length);
    FUZZ_CHECK(got.data_offset == want.data_offset, "%s: input left at %llu, the data starts at %llu", source,
               static_cast<unsigned long long>(got.data_offset),
               static_cast<unsigned long long>(want.data_offset));
}

void check(const uint8_t* data, size_t size) {
    compare(read_from_file(data, size), model(data, size, false), "file");
    if (fits_a_pipe(size)) compare(read_from_pipe(data, size), model(data, size, true), "pipe");
}

}  // namespace fuzz_wav_header_detail

extern "C" int TOLVO_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    fuzz_wav_header_detail::check(data, size);
    return 0;
}
