// Compressing and extracting one file: the program's files on one side, the
// library's encoder and decoder on the other.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers.h"

#include "console.h"
#include "manifest.h"
#include "md5.h"
#include "output.h"
#include "failure.h"
#include "wav.h"

namespace {

// Data moves in pieces of this many bytes.
constexpr size_t kPieceBytes = 1 << 16;

// Files processed one at a time take the library's two threads when the
// process may run on more than one processor and a file has this many
// bytes of PCM data or more (for a shorter one, starting the thread and
// warming its caches costs more than it gains).
constexpr uint64_t kTwoThreadsFrom = 2u << 20;

// How compression reads its input: pieces of read_bytes, a long frame's
// from the frame's start, so that each piece holds whole units.
struct CompressReads {
    uint64_t read_bytes;
    uint64_t frame_bytes;
    bool long_frames;
    uint32_t data_length;
    long long data_offset;  // where the PCM data starts in the input
    bool length_unknown;    // the data runs to the end of the input

    // Bytes to read with `fed` read so far.
    size_t next_read(uint64_t fed) const {
        if (length_unknown) return static_cast<size_t>(read_bytes);
        const uint64_t piece = long_frames ? std::min(read_bytes, frame_bytes - fed % frame_bytes) : read_bytes;
        return static_cast<size_t>(std::min<uint64_t>(piece, data_length - fed));
    }
};

// Data moves in pieces of kPieceBytes: the PCM data read at a time, and the
// .tvo or the PCM data collected before it is written (the output file is
// created with its first write, so when this much is there or at the end).
constexpr uint32_t kChunkPairs = 4096;  // the encoder's pieces of a long frame
constexpr uint32_t kReadPairs = 16384;  // shorter frames are read this many pairs' worth at a time

struct EncoderFree {
    void operator()(tolvo_encoder* e) const { tolvo_encoder_free(e); }
};
struct DecoderFree {
    void operator()(tolvo_decoder* d) const { tolvo_decoder_free(d); }
};

// A buffer of 16-bit values, so that its bytes are aligned for them.
std::vector<int16_t> piece_buffer() { return std::vector<int16_t>(kPieceBytes / 2); }

[[noreturn]] void out_of_memory(RunContext* ctx) { fail(ctx, "Out of memory!"); }

// The output's name: the one -o gives, or the input's with the extension.
std::string target_name(const RunContext* ctx, const char* extension) {
    return ctx->named_output.empty() ? output_name(ctx->in_name, extension) : ctx->named_output;
}

// With an unknown length the header is written again once the data has
// ended, over the first 24 bytes: the output must be a regular file that
// can be written at that place. Checked before anything is written.
// Returns the offset of the .tvo in its file.
off_t rewritable_output_start(RunContext* ctx) {
    const std::string name = target_name(ctx, "tvo");
    struct stat st{};
    off_t start = 0;
    bool regular = true;
    if (ctx->tvo_to_stdout) {
        start = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        regular = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && start >= 0 && flags != -1 &&
                  !(flags & O_APPEND);
    } else if (written_in_place(name)) {
        // Opened afresh: its first 24 bytes are the header's.
        regular = stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular)
        fail(ctx,
             "Can't write %s: the length of the PCM data of %s is known only at its end, when the "
             ".tvo header is written again, and only a regular file can take that!",
             ctx->tvo_to_stdout ? "standard output" : name.c_str(), ctx->in_name.c_str());
    return start;
}

// Writes the final header over the first one.
void rewrite_header(RunContext* ctx, tolvo_encoder* e, off_t start) {
    uint8_t header[TOLVO_HEADER_BYTES];
    tolvo_encoder_header(e, header);
    if (std::fflush(ctx->out_file) != 0 ||
        pwrite(fileno(ctx->out_file), header, sizeof header, start) != static_cast<ssize_t>(sizeof header))
        fail(ctx, "Error writing Header to %s!", ctx->tvo_to_stdout ? "standard output" : ctx->out_name.c_str());
}

// The library's flag for a file of pcm_bytes: its second thread or not.
// A file to compress takes it by default only from a regular file of known
// length, which can be read again: on two threads the input is read
// further ahead of the words, so a file that does not compress is coded
// again on one up to where it outgrew the WAV file, for the figures of its
// message (recount_on_one_thread).
unsigned threads_flag(const RunContext* ctx, uint64_t pcm_bytes, bool rereadable) {
    const bool asked = ctx->two_stages == 2;
    const bool chosen = ctx->two_stages == 1 && (ctx->mode != 0 || rereadable) && pcm_bytes >= kTwoThreadsFrom;
    return asked || chosen ? TOLVO_FLAG_TWO_THREADS : 0;
}

tolvo_settings settings_of(const RunContext* ctx) {
    tolvo_settings s;
    s.encoder = ctx->encoder;
    s.predictor = ctx->predictor;
    s.k_history_size = static_cast<uint32_t>(ctx->k_history_size);
    s.frame_size = ctx->frame_size;
    s.stereo = ctx->use_stereo == 1 ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
    return s;
}

// The data ended after `got` of its `data_length` bytes. The encoder takes
// a frame at a time, and a frame of more than 8192 values in pieces of
// 16384 bytes, so the message names the frame (or piece) where it ended:
// the units read of it and the units it should have held.
[[noreturn]] void cannot_go_back(RunContext* ctx) { fail(ctx, "Can't go back in %s to code its frame!", ctx->in_name.c_str()); }

[[noreturn]] void short_data(RunContext* ctx, uint64_t got, uint32_t data_length, uint32_t frame_size) {
    const uint64_t frame_bytes = 2ull * frame_size;
    const uint64_t frame_at = got / frame_bytes * frame_bytes;
    const uint64_t frame_length = std::min<uint64_t>(frame_bytes, data_length - frame_at);
    uint64_t at = frame_at, bytes = frame_length;
    if (frame_size / 2 > kChunkPairs) {
        constexpr uint64_t kPiece = 4ull * kChunkPairs;
        at = frame_at + (got - frame_at) / kPiece * kPiece;
        bytes = std::min(kPiece, frame_at + frame_length - at);
    }
    fail(ctx,
         "Error: read %d units out of %ld units.\n Error Reading PCM stream. Short Block "
         "count. Your WAV file is\n corrupt and is not as long as it should be.",
         static_cast<int>((got - at) / 2), static_cast<long>((bytes + 1) / 2));
}

// The format cannot store samples as they are, and on some signals (full-
// scale square and pulse waves, where K falls to 0 in the flat parts and
// each edge costs a long unary code) the output grows many times past the
// WAV file. The file is given up as soon as it outgrows the WAV, so time
// and disk stay proportional to the input, and the WAV stays as it is.
[[noreturn]] void does_not_compress(RunContext* ctx, uint32_t data_length, long long read_to) {
    if (ctx->pcm_length_unknown)
        fail(ctx,
             "%s does not compress: the .tvo outgrew the WAV data read so far, %llu bytes of PCM data.",
             ctx->in_name.c_str(), static_cast<unsigned long long>(ctx->wav_size - kWavHeaderBytes));
    const long long at = read_to >= 0 ? read_to : ftello(ctx->in_file);
    const double read = at > ctx->data_offset ? static_cast<double>(at - ctx->data_offset) : 0.0;
    const double total = data_length;
    fail(ctx,
         "%s does not compress: its first %.1f%% coded to %.2f%% of that size, and the .tvo "
         "outgrew the WAV file. The WAV file is kept.",
         ctx->in_name.c_str(), total > 0 ? 100.0 * std::min(read, total) / total : 0.0,
         read > 0 ? 100.0 * static_cast<double>(ctx->out_bytes) / std::min(read, total) : 0.0);
}

// What a compression pass does with the words: writes them, and on two
// threads with an input that can be read again leaves a file that outgrew
// its WAV to be coded again (OutgrewOnTwoThreads); or only counts them,
// coding it again on one thread.
enum class CompressPass { write, write_then_recount, recount };
struct OutgrewOnTwoThreads {};

void write_tolvoblock(RunContext* ctx, uint32_t data_length, const uint8_t* data, size_t bytes, long long read_to,
                      CompressPass pass) {
    ctx->out_bytes += bytes;
    if (ctx->limit_growth && ctx->out_bytes > ctx->wav_size) {
        if (pass == CompressPass::write_then_recount) throw OutgrewOnTwoThreads{};
        does_not_compress(ctx, data_length, read_to);
    }
    if (pass == CompressPass::recount) return;
    if (!ctx->out_file) {
        ctx->out_name = target_name(ctx, "tvo");
        create_output(ctx);
        const size_t head = std::min<size_t>(bytes, TOLVO_HEADER_BYTES);
        if (std::fwrite(data, 1, head, ctx->out_file) != head)
            fail(ctx, "Error writing Header to %s!", ctx->out_name.c_str());
        data += head;
        bytes -= head;
    }
    if (!write_through(ctx->out_file, data, bytes)) fail(ctx, "Error writing to %s!", ctx->out_name.c_str());
}

// Whether the input's name still refers to the file that was read and
// coded, as it was then: not replaced by another file (renamed over it),
// not grown or rewritten since (a WAV whose data runs to the end of the
// file may be growing while it is read). Anything else holds audio the
// .tvo does not.
bool input_is_as_coded(const RunContext* ctx, uint64_t coded_bytes, uint32_t data_length) {
    struct stat by_name{}, opened{};
    if (stat(ctx->in_name.c_str(), &by_name) != 0 || fstat(fileno(ctx->in_file), &opened) != 0) return false;
    const struct stat& was = ctx->in_stat;
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return by_name.st_dev == was.st_dev && by_name.st_ino == was.st_ino && opened.st_dev == was.st_dev &&
           opened.st_ino == was.st_ino && by_name.st_size == was.st_size && opened.st_size == was.st_size &&
           same_time(by_name.st_mtim, was.st_mtim) && same_time(opened.st_mtim, was.st_mtim) &&
           coded_bytes == data_length;
}

void delete_input(RunContext* ctx, uint64_t coded_bytes, uint32_t data_length) {
    if (!input_is_as_coded(ctx, coded_bytes, data_length))
        fail(ctx, "%s changed while it was compressed, so it was not deleted.", ctx->in_name.c_str());
    if (std::remove(ctx->in_name.c_str()) != 0) {
        std::fprintf(console(ctx), "Was not able to delete file %s.\n", ctx->in_name.c_str());
        ctx->exit_status = kExitFileFailed;
    }
}

const char* output_label(const RunContext* ctx) {
    return ctx->to_stdout ? "standard output" : ctx->out_name.c_str();
}

// The -d check: the restored data must equal what the input holds.
bool same_as_input(FILE* original, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned char piece[16384];
    while (bytes > 0) {
        const size_t n = std::min(bytes, sizeof piece);
        if (std::fread(piece, 1, n, original) != n || std::memcmp(piece, p, n) != 0) return false;
        p += n;
        bytes -= n;
    }
    return true;
}

void write_pcmblock(RunContext* ctx, uint32_t data_length, const void* data, size_t bytes) {
    if (ctx->pcm_md5) {
        ctx->pcm_md5->update(data, bytes);
        if (ctx->test_files) return;
    }
    if (ctx->compare_file) {
        if (!same_as_input(ctx->compare_file, data, bytes))
            fail(ctx, "%s does not restore the PCM data exactly!", ctx->in_name.c_str());
        return;
    }
    if (!ctx->out_file) {
        if (ctx->to_stdout) {
            ctx->out_file = ctx->stdout_stream;  // POSIX streams are binary already
            // Only the real standard output; a stream in memory keeps its own.
            if (ctx->out_file == stdout) buffer_stream(ctx->out_file, &ctx->out_buffer);
        } else {
            ctx->out_name = target_name(ctx, "wav");
            create_output(ctx);
        }
        WavHeader wav;
        create_wave_header(&wav, data_length);
        uint8_t header[kWavHeaderBytes];
        wave_header_bytes(&wav, header);
        if (std::fwrite(header, 1, sizeof header, ctx->out_file) != sizeof header)
            fail(ctx, "Error writing Header to %s!", output_label(ctx));
    }
    if (bytes && !write_through(ctx->out_file, data, bytes)) fail(ctx, "Error writing to %s!", output_label(ctx));
}

[[noreturn]] void stream_failed(RunContext* ctx, tolvo_status st, uint64_t stream_bytes) {
    // A stream without one whole word fails on its first load.
    if (st == TOLVO_ERROR_TRUNCATED)
        fail(ctx, stream_bytes < 4 ? "Error reading from %s!" : "In Error reading from %s!", ctx->in_name.c_str());
    if (st == TOLVO_ERROR_CORRUPT) fail(ctx, "The compressed stream of %s is corrupt!", ctx->in_name.c_str());
    out_of_memory(ctx);
}

// The one-thread loop: reads a piece, codes it, writes 64 KiB pieces of
// the .tvo as they fill.
void compress_in_one(tolvo_encoder* e, const CompressReads& r, RunContext* ctx, tolvo_statistics* stats,
                     CompressPass pass) {
    const bool writing = pass != CompressPass::recount;
    std::vector<int16_t> input(static_cast<size_t>(r.read_bytes / 2));
    std::vector<int16_t> output = piece_buffer();
    // The first write takes the header and 64 KiB of words with it.
    std::vector<uint8_t> first(TOLVO_HEADER_BYTES + kPieceBytes);
    tolvo_in_buffer in{input.data(), 0, 0};
    tolvo_out_buffer out{first.data(), first.size(), 0};
    uint64_t fed = 0;
    bool ended = false;
    // -m: the MD5 of the data as read, each byte once (a rewound frame is
    // read again).
    Md5 md5;
    uint64_t summed = 0;
    for (;;) {
        const tolvo_status st = tolvo_encoder_compress(e, &out, &in, r.length_unknown && ended);
        if (st == TOLVO_END) break;
        if (st == TOLVO_NEED_OUTPUT) {
            write_tolvoblock(ctx, r.data_length, static_cast<const uint8_t*>(out.dst), out.pos,
                             r.data_offset + static_cast<long long>(fed), pass);
            out = {output.data(), kPieceBytes, 0};
            continue;
        }
        if (st == TOLVO_REWIND) {
            tolvo_encoder_statistics(e, stats);
            const off_t start = static_cast<off_t>(r.data_offset + static_cast<long long>(stats->pcm_bytes));
            if (fseeko(ctx->in_file, start, SEEK_SET) != 0) cannot_go_back(ctx);
            fed = stats->pcm_bytes;
            in = {input.data(), 0, 0};
            continue;
        }
        if (st != TOLVO_NEED_INPUT) out_of_memory(ctx);
        // Every whole frame read so far is coded.
        if (ended) short_data(ctx, fed, r.data_length, ctx->frame_size);
        if (writing && ctx->progress && !r.length_unknown) {
            tolvo_encoder_statistics(e, stats);
            print_progress(stats, (r.data_length - stats->pcm_bytes) / 2, ctx, r.data_length, 0);
        }
        const size_t wanted = r.next_read(fed);
        const size_t got = std::fread(input.data(), 1, wanted, ctx->in_file);
        if (got < wanted && std::ferror(ctx->in_file)) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
        ended = got < wanted;
        if (writing && ctx->manifest && fed + got > summed) {
            md5.update(reinterpret_cast<const uint8_t*>(input.data()) + (summed - fed), fed + got - summed);
            summed = fed + got;
        }
        fed += got;
        if (r.length_unknown) {
            if (fed > 0xFFFFFFFFu)
                fail(ctx, "The PCM data of %s is longer than 4 GiB, more than a .tvo file can hold!",
                     ctx->in_name.c_str());
            // The WAV file so far: the limit a .tvo may not outgrow.
            ctx->wav_size = kWavHeaderBytes + fed;
        }
        in = {input.data(), got, 0};
    }
    if (r.length_unknown && fed == 0) fail(ctx, "WAV file contains NO PCM data!");
    write_tolvoblock(ctx, r.data_length, static_cast<const uint8_t*>(out.dst), out.pos,
                     r.data_offset + static_cast<long long>(fed), pass);
    tolvo_encoder_statistics(e, stats);
    if (ctx->manifest) ctx->pcm_md5_hex = md5.hex();
}

// A file that outgrew its WAV on two threads, coded again from the start
// of its data on one with the words only counted: the same words outgrow
// it at the same write, and the message gives what one thread had read.
[[noreturn]] void recount_on_one_thread(RunContext* ctx, const tolvo_settings& settings, unsigned flags,
                                        const CompressReads& r) {
    const std::unique_ptr<tolvo_encoder, EncoderFree> encoder(tolvo_encoder_create());
    if (!encoder) out_of_memory(ctx);
    const unsigned one = flags & ~(TOLVO_FLAG_TWO_THREADS | TOLVO_FLAG_STATISTICS);
    if (tolvo_encoder_begin(encoder.get(), &settings, r.data_length, one) != TOLVO_OK) out_of_memory(ctx);
    if (fseeko(ctx->in_file, static_cast<off_t>(r.data_offset), SEEK_SET) != 0) cannot_go_back(ctx);
    ctx->out_bytes = 0;
    tolvo_statistics stats{};
    compress_in_one(encoder.get(), r, ctx, &stats, CompressPass::recount);
    // Not reached while the file reads as it did: it outgrows the WAV again.
    does_not_compress(ctx, r.data_length, -1);
}

// What follows a file's finished, synced output: done now, or with `rest`
// handed over to be done in the file's turn. Meanwhile the file keeps open
// only what the step needs: its input for -d's check.
void then_in_turn(RunContext* ctx, InTurn* rest, InTurn step) {
    if (!rest) return step(ctx);
    if (!ctx->delete_input && ctx->in_file) {
        std::fclose(ctx->in_file);
        ctx->in_file = nullptr;
    }
    std::vector<char>().swap(ctx->out_buffer);
    *rest = std::move(step);
}

}  // namespace

void compress(RunContext* ctx, InTurn* rest) {
    if (!open_input(ctx, ctx->in_name)) fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    // Before the header is read: a file that grows from here on (its data
    // running to the end of the file) is one -d keeps.
    if (fstat(fileno(ctx->in_file), &ctx->in_stat) != 0) fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    if (ctx->progress) std::fprintf(console(ctx), "\nEncoding file: %s\n", ctx->in_name.c_str());

    WavHeader wav;
    parse_wave_header(&wav, ctx);
    uint32_t data_length = wav.data_length;  // known at the end when the header leaves it unknown
    ctx->pcm_length_unknown = wav.length_unknown;
    const off_t tvo_start = wav.length_unknown ? rewritable_output_start(ctx) : 0;
    if (!ctx->tvo_to_stdout) check_output_is_not_input(ctx, target_name(ctx, "tvo"));
    // A pipe has no offsets: its data counts from 0.
    const long long data_offset = std::max<long long>(ftello(ctx->in_file), 0);
    const auto file_size = static_cast<uint64_t>(ctx->in_stat.st_size);
    ctx->wav_size = wav.length_unknown ? kWavHeaderBytes
                                       : std::max<uint64_t>(file_size, kWavHeaderBytes + uint64_t{data_length});
    ctx->data_offset = data_offset;
    ctx->out_bytes = 0;

    const std::unique_ptr<tolvo_encoder, EncoderFree> encoder(tolvo_encoder_create());
    if (!encoder) out_of_memory(ctx);
    const tolvo_settings settings = settings_of(ctx);
    // A long frame of the frame-adaptive mode is read twice rather than
    // held: memory stays the same for any frame size.
    // A pipe cannot be read twice: the encoder then holds such a frame whole.
    const bool seekable = S_ISREG(ctx->in_stat.st_mode) && !wav.length_unknown;
    // A length not known counts as long: what comes from a pipe is most
    // often a whole track.
    const unsigned flags = (seekable ? TOLVO_FLAG_REWIND : 0) | (ctx->verbose ? TOLVO_FLAG_STATISTICS : 0) |
                           threads_flag(ctx, data_length, seekable);
    const uint64_t length = wav.length_unknown ? TOLVO_UNKNOWN_LENGTH : data_length;
    if (tolvo_encoder_begin(encoder.get(), &settings, length, flags) != TOLVO_OK) out_of_memory(ctx);
    // The frame size the header records stays in force for the later files.
    uint8_t header[TOLVO_HEADER_BYTES];
    tolvo_encoder_header(encoder.get(), header);
    tolvo_header_info info;
    if (tolvo_read_header(header, sizeof header, &info) != TOLVO_OK) out_of_memory(ctx);
    ctx->frame_size = info.frame_size;
    if (ctx->parallel) ctx->parallel->frame_size_decided(ctx);
    const uint32_t frame_pairs = ctx->frame_size / 2;
    // Whole frames at a time while they are short; a long frame in the
    // pieces the encoder codes it in, from the frame's start.
    const bool long_frames = frame_pairs > kChunkPairs;
    const uint64_t frame_bytes = 4ull * frame_pairs;
    const uint64_t read_bytes = long_frames ? 4ull * kChunkPairs : frame_bytes * std::max(1u, kReadPairs / frame_pairs);

    tolvo_statistics stats{};
    const CompressReads reads{read_bytes,
                              frame_bytes,
                              long_frames,
                              wav.length_unknown ? 0xFFFFFFFFu : data_length,
                              data_offset,
                              wav.length_unknown};
    const bool two_threads = (flags & TOLVO_FLAG_TWO_THREADS) != 0;
    try {
        compress_in_one(encoder.get(), reads, ctx, &stats,
                        two_threads && seekable ? CompressPass::write_then_recount : CompressPass::write);
    } catch (const OutgrewOnTwoThreads&) {
        recount_on_one_thread(ctx, settings, flags, reads);
    }
    if (wav.length_unknown) {
        rewrite_header(ctx, encoder.get(), tvo_start);
        data_length = static_cast<uint32_t>(stats.pcm_bytes);
    }
    finish_output(ctx);
    // -d: the input may go only once its .tvo is known to restore it.
    if (ctx->delete_input) verify_compressed(ctx, data_offset);
    then_in_turn(ctx, rest, [stats, data_length](RunContext* c) {
        put_output_in_place(c);
        handle_verbose(c, &stats, data_length, (stats.stream_bytes - TOLVO_HEADER_BYTES) / 4);
        if (c->delete_input) delete_input(c, stats.pcm_bytes, data_length);
        free_allocated(c);
    });
}

void parse_tolvo_header(TolvoFileHeader* h, RunContext* ctx) {
    const size_t got = std::fread(h->bytes, 1, sizeof h->bytes, ctx->in_file);
    if (got < sizeof h->bytes) {
        if (std::ferror(ctx->in_file)) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
        fail(ctx, "This file is not long enough to contain a Tolvo header!");
    }
    tolvo_header_info& info = h->info;
    const tolvo_status st = tolvo_read_header(h->bytes, sizeof h->bytes, &info);
    if (st == TOLVO_ERROR_NOT_TVO) fail(ctx, "File does not contain a TLVO header!");
    if (st != TOLVO_OK) {
        switch (info.bad_field) {
            case TOLVO_FIELD_ENCODER: fail(ctx, "Invalid Encoder Version: %hd.", static_cast<short>(info.encoder));
            case TOLVO_FIELD_PREDICTOR:
                fail(ctx, "Invalid Predictor Version: %hd.", static_cast<short>(info.predictor));
            case TOLVO_FIELD_K_HISTORY_SIZE:
                fail(ctx, "Invalid K History Size: %hd.", static_cast<short>(info.k_history_size));
            case TOLVO_FIELD_FRAME_SIZE:
                fail(ctx, "Invalid Frame Size: %ld.", static_cast<long>(static_cast<int32_t>(info.frame_size)));
            default: fail(ctx, "Invalid Stereo Option: %d.", static_cast<int>(info.stereo));
        }
    }
    ctx->encoder = info.encoder;
    ctx->predictor = info.predictor;
    ctx->k_history_size = info.k_history_size;
    ctx->frame_size = info.frame_size;
    ctx->use_stereo = info.stereo;

    if (ctx->show_header && !ctx->to_stdout) {
        FILE* out = console(ctx);
        std::fprintf(out, "Tolvo File Header:\n");
        std::fprintf(out, "   TLVO Header                 : %c%c%c%c\n", h->bytes[0], h->bytes[1], h->bytes[2],
                     h->bytes[3]);
        std::fprintf(out, "   Tolvo Header Version        : %hd\n", static_cast<short>(info.header_version));
        std::fprintf(out, "   Encoder Version             : %hd\n", static_cast<short>(info.encoder));
        std::fprintf(out, "   Predictor Version           : %hd\n", static_cast<short>(info.predictor - 1));
        std::fprintf(out, "   Length of Data Block        : %lu\n", static_cast<unsigned long>(info.pcm_bytes));
        std::fprintf(out, "   K History Size              : %hd\n", static_cast<short>(info.k_history_size));
        std::fprintf(out, "   Use Stereo Data for Comp    : %d\n", static_cast<int>(info.stereo));
        std::fprintf(out, "   Frame Size                  : %ld\n",
                     static_cast<long>(static_cast<int32_t>(info.frame_size)));
        std::fprintf(out, "\n");
    }
}

namespace {

// The stream after the header, read a piece at a time. On two threads, from
// a regular file, the next piece is read while the decoder's second thread
// works, between the pieces of output, so that it is at hand when the
// decoder asks for it: the decoder takes all of a piece before it asks,
// and would wait for every read otherwise. A failed read is reported when
// its piece is asked for, as reading then would. A pipe is read only when
// asked: a read ahead could hold back output that is ready.
class StreamReads {
  public:
    StreamReads(FILE* in, bool ahead)
        : in_(in), ahead_(ahead), piece_(ahead ? kReadAheadBytes : kPieceBytes), now_(piece_), next_(ahead ? piece_ : 0) {}

    // Reads on into the next piece, at most `most` bytes.
    void read_ahead(size_t most = kPieceBytes) {
        if (!ahead_ || next_ended_ || next_failed_ || next_got_ == piece_) return;
        const size_t wanted = std::min(most, piece_ - next_got_);
        const size_t got = std::fread(next_.data() + next_got_, 1, wanted, in_);
        next_got_ += got;
        if (got < wanted) (std::ferror(in_) ? next_failed_ : next_ended_) = true;
    }
    // The next piece; false when it could not be read. `ended` when the
    // stream ends with it.
    bool next(tolvo_in_buffer* in, bool* ended) {
        if (!ahead_) {
            const size_t got = std::fread(now_.data(), 1, piece_, in_);
            if (got < piece_ && std::ferror(in_)) return false;
            *in = {now_.data(), got, 0};
            *ended = got < piece_;
            return true;
        }
        read_ahead(piece_);
        if (next_failed_) return false;
        now_.swap(next_);
        *in = {now_.data(), next_got_, 0};
        *ended = next_got_ < piece_;
        next_got_ = 0;
        return true;
    }

  private:
    static constexpr size_t kReadAheadBytes = 3 << 17;
    FILE* in_;
    bool ahead_;
    size_t piece_;
    std::vector<uint8_t> now_, next_;
    size_t next_got_ = 0;
    bool next_ended_ = false, next_failed_ = false;
};

// Decodes the stream after the header; returns the decoder's statistics.
tolvo_statistics decode_to(const TolvoFileHeader* hdr, RunContext* ctx) {
    const std::unique_ptr<tolvo_decoder, DecoderFree> decoder(tolvo_decoder_create());
    if (!decoder) out_of_memory(ctx);
    const bool stats_wanted = ctx->verbose && !ctx->to_stdout;
    const unsigned flags = (stats_wanted ? TOLVO_FLAG_STATISTICS : 0) | threads_flag(ctx, hdr->info.pcm_bytes, false);
    if (tolvo_decoder_begin(decoder.get(), flags) != TOLVO_OK) out_of_memory(ctx);
    const uint32_t data_length = hdr->info.pcm_bytes;
    const bool show_progress = ctx->progress && !ctx->to_stdout;

    struct stat st_in{};
    const bool regular = fstat(fileno(ctx->in_file), &st_in) == 0 && S_ISREG(st_in.st_mode);
    StreamReads reads(ctx->in_file, (flags & TOLVO_FLAG_TWO_THREADS) != 0 && regular);
    std::vector<int16_t> output = piece_buffer();
    tolvo_in_buffer in{hdr->bytes, sizeof hdr->bytes, 0};
    tolvo_out_buffer out{output.data(), kPieceBytes, 0};
    tolvo_statistics stats{};
    uint64_t stream_bytes = 0;  // read after the header
    bool ended = false;
    for (;;) {
        const tolvo_status st = tolvo_decoder_decompress(decoder.get(), &out, &in, ended);
        if (st == TOLVO_END) break;
        if (st == TOLVO_NEED_OUTPUT) {
            write_pcmblock(ctx, data_length, out.dst, out.pos);
            out.pos = 0;
            reads.read_ahead();
        } else if (st != TOLVO_NEED_INPUT) {
            stream_failed(ctx, st, stream_bytes);
        } else {
            if (!reads.next(&in, &ended)) fail(ctx, "Error reading from %s!", ctx->in_name.c_str());
            stream_bytes += in.size;
        }
        if (show_progress) {
            tolvo_decoder_statistics(decoder.get(), &stats);
            print_progress(&stats, stats.pcm_bytes / 4, ctx, data_length / 2, 1);
        }
    }
    write_pcmblock(ctx, data_length, out.dst, out.pos);
    tolvo_decoder_statistics(decoder.get(), &stats);
    return stats;
}

}  // namespace

void decode_stream(const TolvoFileHeader* hdr, RunContext* ctx) { decode_to(hdr, ctx); }

void decompress(RunContext* ctx, InTurn* rest) {
    if (!open_input(ctx, ctx->in_name)) fail(ctx, "Can't open file: %s!", ctx->in_name.c_str());
    if (ctx->progress && !ctx->to_stdout)
        std::fprintf(console(ctx), "\nDecoding file: %s\n", ctx->in_name.c_str());
    TolvoFileHeader hdr;
    parse_tolvo_header(&hdr, ctx);
    if (!ctx->to_stdout && !ctx->test_files) check_output_is_not_input(ctx, target_name(ctx, "wav"));
    const tolvo_statistics stats = decode_to(&hdr, ctx);
    finish_output(ctx);
    then_in_turn(ctx, rest, [stats, pcm_bytes = hdr.info.pcm_bytes](RunContext* c) {
        put_output_in_place(c);
        handle_verbose(c, &stats, pcm_bytes, 0);
        free_allocated(c);
    });
}

void verify_compressed(RunContext* ctx, long long data_offset) {
    // The finished file under its temporary name: it goes in place only
    // once it decodes to the input.
    RunContext check;
    check.mode = 1;  // a decode, which may take two threads
    check.two_stages = ctx->two_stages;
    check.in_name = ctx->out_name;
    check.compare_file = ctx->in_file;
    open_input(&check, ctx->temp_name);
    const bool positioned = fseeko(ctx->in_file, data_offset, SEEK_SET) == 0;
    try {
        if (!check.in_file) fail(&check, "Can't open file: %s!", check.in_name.c_str());
        if (!positioned) fail(&check, "Can't read %s again!", ctx->in_name.c_str());
        TolvoFileHeader hdr;
        parse_tolvo_header(&hdr, &check);
        decode_stream(&hdr, &check);
        free_allocated(&check);
    } catch (const TolvoError&) {
        if (check.in_file) std::fclose(check.in_file);
        fail(ctx, "%s\nThe check of %s failed, so %s was not deleted.", check.error_message.c_str(),
             ctx->out_name.c_str(), ctx->in_name.c_str());
    }
}

int32_t two_stages_by_default() {
    if (const char* forced = std::getenv("TOLVO_THREADS")) {
        if (std::strcmp(forced, "1") == 0) return 0;
        if (std::strcmp(forced, "2") == 0) return 2;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1 ? 1 : 0;
    return std::thread::hardware_concurrency() > 1 ? 1 : 0;
}

namespace {

// Closes the current file's streams after a failure and removes a partial
// output.
void release_after_failure(RunContext* ctx) {
    discard_output(ctx);
    if (ctx->in_file) std::fclose(ctx->in_file);
    ctx->in_file = nullptr;
    ctx->in_name.clear();
    ctx->out_name.clear();
}

// A failed file: its output removed and its message printed.
int file_failed(RunContext* ctx, const TolvoError& e) {
    release_after_failure(ctx);
    if (e.status == kDiscarded) return kDiscarded;
    FILE* out = console(ctx);
    std::fflush(stdout);
    std::fprintf(out, "\n%s\n", ctx->error_message.c_str());
    std::fputs("Was not able to finish. Exiting...\n", out);
    std::fflush(out);
    return e.status;
}

int file_done(RunContext* ctx) {
    if (ctx->progress && !ctx->to_stdout) {
        timeval now{};
        gettimeofday(&now, nullptr);
        print_elapsed(console(ctx), "\nTotal elapsed time: %ld:%.2ld\n",
                      now.tv_sec - ctx->start_time.tv_sec);
    }
    return kExitOk;
}

}  // namespace

// Compresses or extracts the file argument at ctx->arg_index and prints what
// goes with it; returns kExitOk or the status the run ends with.
int process_file(RunContext* ctx, char** argv, InTurn* rest) {
    if (parse_files(ctx, argv) != 0) return kExitBadCommandLine;
    try {
        if (ctx->mode == 0) {
            compress(ctx, rest);
        } else {
            decompress(ctx, rest);
        }
    } catch (const TolvoError& e) {
        return file_failed(ctx, e);
    }
    return rest && *rest ? kExitOk : file_done(ctx);
}

int end_file(RunContext* ctx, const InTurn& rest) {
    try {
        rest(ctx);
    } catch (const TolvoError& e) {
        return file_failed(ctx, e);
    }
    return file_done(ctx);
}
