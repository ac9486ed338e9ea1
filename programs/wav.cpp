// The WAV header reader and writer.
#include "wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console.h"
#include "failure.h"

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads n bytes; false at the end of the file. A read error is no end of
// the file: it ends the file with its own message.
bool read_bytes(RunContext* ctx, void* dst, size_t n) {
    if (std::fread(dst, 1, n, ctx->in_file) == n) return true;
    if (std::ferror(ctx->in_file)) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
    return false;
}
bool read16(RunContext* ctx, uint16_t* v) {
    uint8_t b[2];
    if (!read_bytes(ctx, b, 2)) return false;
    *v = get16(b);
    return true;
}
bool read32(RunContext* ctx, uint32_t* v) {
    uint8_t b[4];
    if (!read_bytes(ctx, b, 4)) return false;
    *v = get32(b);
    return true;
}
// A pipe cannot seek: its bytes are read and dropped.
bool skip(FILE* in, uint64_t n) {
    if (n == 0 || fseeko(in, static_cast<off_t>(n), SEEK_CUR) == 0) return true;
    if (errno != ESPIPE) return false;
    char drop[4096];
    while (n > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof drop));
        if (std::fread(drop, 1, step, in) != step) return false;
        n -= step;
    }
    return true;
}

// Walks the chunks from the current position until one with the given id;
// leaves the input at its length field. Chunks of odd length carry a pad byte.
bool find_chunk(RunContext* ctx, char id[4], const char* wanted) {
    bool have_id = read_bytes(ctx, id, 4);
    while (have_id && std::memcmp(id, wanted, 4) != 0) {
        uint32_t length = 0;
        if (!read32(ctx, &length)) return false;
        if (!skip(ctx->in_file, static_cast<uint64_t>(length) + (length & 1))) return false;
        have_id = read_bytes(ctx, id, 4);
    }
    return have_id;
}

// A writer that keeps the sizes of a WAV file of more than 4 GiB modulo
// 2^32 declares a data chunk 4 GiB (or a multiple) shorter than the data:
// coded as declared, the file would lose everything past the first
// wrapped length. Such a file leaves at least 4 GiB after the declared
// data; ordinary files leave less, or chunks that walk exactly to the end
// of the file (a LIST or id3 chunk after the data). Only files of more
// than 4 GiB need the walk. Leaves the input where it was.
bool sizes_wrapped(FILE* in, uint32_t data_length) {
    struct stat st{};
    const off_t data_start = ftello(in);
    if (data_start < 0 || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t at = static_cast<uint64_t>(data_start) + data_length + (data_length & 1);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < at || size - at < (1ull << 32)) return false;
    bool explained = false;
    // A few chunks follow the data in practice; thousands of them filling
    // 4 GiB are no WAV file's.
    for (int chunks = 0; !explained && chunks < 64; ++chunks) {
        uint8_t chunk[8];
        if (fseeko(in, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, in) != 8) break;
        const bool named = std::all_of(chunk, chunk + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
        if (!named) break;
        const uint32_t length = get32(chunk + 4);
        at += 8ull + length + (length & 1);
        // The last chunk may lack its pad byte.
        explained = at == size || (at == size + 1 && (length & 1));
        if (at > size + 1) break;
    }
    fseeko(in, data_start, SEEK_SET);
    return !explained;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Tail of the sub-format GUID of extensible PCM, after its 16-bit format code.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void print_wave_header(FILE* out, const WavHeader* w) {
    auto id = [out](const char* c) { std::fprintf(out, "%c%c%c%c\n", c[0], c[1], c[2], c[3]); };
    std::fprintf(out, "Wave File Header:\n");
    std::fprintf(out, "   RIFF Header                 : ");
    id(w->riff_id);
    std::fprintf(out, "   File length (minus 8 bytes) : %lu bytes\n", static_cast<unsigned long>(w->riff_length));
    std::fprintf(out, "   RIFF Type                   : ");
    id(w->wave_id);
    std::fprintf(out, "   Next chunk (should be fmt)  : ");
    id(w->fmt_id);
    std::fprintf(out, "   Length of fmt data          : %lu bytes\n", static_cast<unsigned long>(w->fmt_length));
    std::fprintf(out, "   Format tag (1 = PCM)        : %hd\n", static_cast<short>(w->format_tag));
    std::fprintf(out, "   Number of Channels          : %hd\n", static_cast<short>(w->channels));
    std::fprintf(out, "   Sapmpes per second (hz)     : %lu\n", static_cast<unsigned long>(w->sample_rate));
    std::fprintf(out, "   Average Bytes per Second\n");
    std::fprintf(out, "    Sample Rate * Block Align  : %lu\n", static_cast<unsigned long>(w->byte_rate));
    std::fprintf(out, "   Block Align\n");
    std::fprintf(out, "    Channels * Bits/Sample / 8 : %hd\n", static_cast<short>(w->block_align));
    std::fprintf(out, "   Bits Per Sample             : %hd\n", static_cast<short>(w->bits_per_sample));
    std::fprintf(out, "   Next chunk (should be data) : ");
    id(w->data_id);
    std::fprintf(out, "   Length of Data Block        : %lu\n\n", static_cast<unsigned long>(w->data_length));
}

}  // namespace

void parse_wave_header(WavHeader* w, RunContext* ctx) {
    FILE* in = ctx->in_file;
    std::memset(w, 0, sizeof *w);
    if (!read_bytes(ctx, w->riff_id, 4) || std::memcmp(w->riff_id, "RIFF", 4) != 0)
        fail(ctx, "File does not contain a RIFF header!");
    read32(ctx, &w->riff_length);
    if (!read_bytes(ctx, w->wave_id, 4) || std::memcmp(w->wave_id, "WAVE", 4) != 0)
        fail(ctx, "File does not contain a WAVE Header!");
    if (!find_chunk(ctx, w->fmt_id, "fmt "))
        fail(ctx, "Could not find the fmt chunk in the WAV header!");

    const bool have_length = read32(ctx, &w->fmt_length);
    if (!have_length || w->fmt_length < 16 || !read16(ctx, &w->format_tag) ||
        (w->format_tag != kFormatPcm && w->format_tag != kFormatExtensible))
        fail(ctx, "WAV file contains non PCM data!");
    if (!read16(ctx, &w->channels) || w->channels != 2)
        fail(ctx, "This is a Mono WAV file. Tolvo can only compress stereo files.");
    if (!read32(ctx, &w->sample_rate) || w->sample_rate != 44100)
        fail(ctx, "Tolvo can only compress 44100 hz WAV Files. This one is %lu hz.",
             static_cast<unsigned long>(w->sample_rate));
    read32(ctx, &w->byte_rate);
    read16(ctx, &w->block_align);
    if (!read16(ctx, &w->bits_per_sample) || w->bits_per_sample != 16)
        fail(ctx, "Tolvo can only compress 16 bit data files. This one is %ld bits.",
             static_cast<long>(static_cast<int16_t>(w->bits_per_sample)));

    uint32_t fmt_read = 16;
    if (w->format_tag == kFormatExtensible) {
        // cbSize, valid bits, channel mask, then the sub-format GUID.
        uint8_t ext[24];
        if (w->fmt_length < 16 + sizeof ext || !read_bytes(ctx, ext, sizeof ext) ||
            get16(ext + 8) != kFormatPcm || std::memcmp(ext + 10, kGuidTail, sizeof kGuidTail) != 0)
            fail(ctx, "WAV file contains non PCM data!");
        fmt_read += sizeof ext;
    }
    skip(in, static_cast<uint64_t>(w->fmt_length - fmt_read) + (w->fmt_length & 1));

    if (!find_chunk(ctx, w->data_id, "data") || !read32(ctx, &w->data_length))
        fail(ctx, "Could not find the data chunk in the WAV header!");
    // Written into a pipe, the lengths were never filled in: 0xFFFFFFFF, or
    // 0 for both the data and the RIFF chunk. The data runs to the end of
    // the input.
    const bool unfilled = w->data_length == 0xFFFFFFFFu ||
                          (w->data_length == 0 && (w->riff_length == 0 || w->riff_length == 0xFFFFFFFFu));
    if (w->data_length == 0 && !unfilled) fail(ctx, "WAV file contains NO PCM data!");
    if (!unfilled && sizes_wrapped(in, w->data_length))
        fail(ctx, "The PCM data of %s is longer than 4 GiB, more than a .tvo file can hold!",
             ctx->in_name.c_str());
    if (unfilled) {
        struct stat st{};
        const off_t here = ftello(in);
        w->length_unknown = fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || here < 0;
        if (!w->length_unknown) {
            const uint64_t rest = st.st_size > here ? static_cast<uint64_t>(st.st_size - here) : 0;
            if (rest > 0xFFFFFFFFu)
                fail(ctx, "The PCM data of %s is longer than 4 GiB, more than a .tvo file can hold!",
                     ctx->in_name.c_str());
            if (rest == 0) fail(ctx, "WAV file contains NO PCM data!");
            w->data_length = static_cast<uint32_t>(rest);
        }
    }
    if (ctx->show_header) print_wave_header(console(ctx), w);
}

void create_wave_header(WavHeader* w, uint32_t data_length) {
    std::memcpy(w->riff_id, "RIFF", 4);
    // The length of a file of this header and the data, which for data
    // within 36 bytes of 4 GiB no longer fits: it is then the largest length.
    w->riff_length = data_length > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : data_length + 36;
    std::memcpy(w->wave_id, "WAVE", 4);
    std::memcpy(w->fmt_id, "fmt ", 4);
    w->fmt_length = 16;
    w->format_tag = 1;
    w->channels = 2;
    w->sample_rate = 44100;
    w->byte_rate = 176400;
    w->block_align = 4;
    w->bits_per_sample = 16;
    std::memcpy(w->data_id, "data", 4);
    w->data_length = data_length;
    w->length_unknown = false;
}

void wave_header_bytes(const WavHeader* w, uint8_t out[kWavHeaderBytes]) {
    std::memcpy(out, w->riff_id, 4);
    put32(out + 4, w->riff_length);
    std::memcpy(out + 8, w->wave_id, 4);
    std::memcpy(out + 12, w->fmt_id, 4);
    put32(out + 16, w->fmt_length);
    put16(out + 20, w->format_tag);
    put16(out + 22, w->channels);
    put32(out + 24, w->sample_rate);
    put32(out + 28, w->byte_rate);
    put16(out + 32, w->block_align);
    put16(out + 34, w->bits_per_sample);
    std::memcpy(out + 36, w->data_id, 4);
    put32(out + 40, w->data_length);
}
