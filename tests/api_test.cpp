// The library's C interface, <tolvo/tolvo.h>, as a program that links it
// sees it: one-shot and streaming coding give exactly the bytes the tolvo
// program writes, in pieces of any size; refused inputs give the right
// status and nothing worse; objects on separate threads code at once.
#include <tolvo/tolvo.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reference/ref_codec.h"
#include "support/cases.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

using cases::kSettings;
using cases::kSignals;
using cases::Setting;

// Starts from the library's defaults, so a field that is not copied from the options still has a
// valid value.
tolvo_settings settings_of(const harness::Options& o) {
    tolvo_settings s;
    tolvo_default_settings(&s);
    s.encoder = o.encoder;
    s.predictor = o.predictor;
    s.k_history_size = static_cast<uint32_t>(o.k_history_size);
    s.frame_size = o.frame_size;
    s.stereo = o.use_stereo ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
    return s;
}

// ---- one-shot and streaming helpers -------------------------------------------

struct Coded {
    tolvo_status status = TOLVO_OK;
    Bytes bytes;
};

// Leaves the bytes cut to the size written. The status is kept for the caller to check, as nothing
// is asserted here.
Coded compress_once(const Bytes& pcm, const tolvo_settings& s) {
    Coded c;
    // Real audio takes about half its size; the bound is for the worst codes.
    Bytes out(pcm.size() + 4096);
    size_t written = 0;
    c.status = tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), &s);
    if (c.status == TOLVO_ERROR_OUTPUT_TOO_SMALL) {
        // When the output is too small, written holds the size the image needs, so a second try
        // with that much room is enough.
        out.resize(written);
        c.status = tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), &s);
    }
    out.resize(written);
    c.bytes = std::move(out);
    return c;
}

// Sizes the output from the header. If the header is refused the output is empty, but
// tolvo_decompress is still called, so the status returned is its own and not that of
// tolvo_read_header.
Coded decompress_once(const Bytes& tvo) {
    Coded c;
    tolvo_header_info info;
    const tolvo_status head = tolvo_read_header(tvo.data(), tvo.size(), &info);
    // The length in a damaged header can be close to 4 GiB; the cap of 1 << 26 bytes (64 MiB)
    // keeps the test from allocating that much. An image that claims more than the cap is given
    // too little room.
    Bytes out(head == TOLVO_OK ? std::min<size_t>(info.pcm_bytes, 1u << 26) : 0);
    size_t written = 0;
    c.status = tolvo_decompress(out.data(), out.size(), &written, tvo.data(), tvo.size());
    // With too little room, written is the size needed and not the size stored, so it can be
    // larger than the buffer. Without the min, a header claiming 0xFFFFFFFF bytes would make this
    // resize grow the vector to 4 GiB.
    out.resize(std::min(written, out.size()));
    c.bytes = std::move(out);
    return c;
}

// Sizes of successive pieces: a fixed size, or (0) sizes that vary at random.
struct Pieces {
    size_t size;
    std::mt19937 rng{7};
    size_t next(size_t left) {
        const size_t n = size ? size : 1 + rng() % (rng() % 4 == 0 ? 5000 : 9);
        // The last piece is cut to what is left: pieces of 7 over 17 bytes come out as 7, 7 and 3.
        return std::min(n, left);
    }
};

// Drives a streaming encoder or decoder (`step`) with input and output in
// pieces. Every call must make progress: NEED_INPUT only once the input
// given is all taken, NEED_OUTPUT only once the room given is all used.
template <typename Step>
Coded stream(const Bytes& input, size_t in_piece, size_t out_piece, Step step) {
    Coded c;
    Pieces in_sizes{in_piece}, out_sizes{out_piece};
    size_t fed = 0;
    // Starts as an empty piece, so the first pass of the loop feeds the first real one. With no
    // input at all, nothing is fed and the first call already has end set.
    tolvo_in_buffer in{input.data(), 0, 0};
    Bytes room(1 << 16);
    for (int calls = 0;; ++calls) {
        // Stops a coder that keeps asking without getting anywhere, so that a fault shows as a
        // failed test and not as a hang.
        if (calls > 50'000'000) {
            ADD_FAILURE() << "no end after " << calls << " calls";
            break;
        }
        // The next piece replaces the buffer as a whole, so it may come only when the last one is
        // used up; bytes still unread would otherwise be lost. After NEED_OUTPUT the same piece is
        // usually offered again from its pos.
        if (in.pos == in.size && fed < input.size()) {
            // A piece size of 0 hands over all the input at once; the output size below treats 0
            // the same way, as the full 64 KiB of room.
            const size_t n = in_piece ? in_sizes.next(input.size() - fed) : input.size() - fed;
            in = {input.data() + fed, n, 0};
            fed += n;
        }
        const size_t size = out_piece ? out_sizes.next(room.size()) : room.size();
        tolvo_out_buffer out{room.data(), size, 0};
        // The end is announced together with the last piece, not in a call after it: 10 bytes in
        // pieces of 4 give end on the third call, which brings the last 2 bytes.
        const bool end = fed == input.size();
        c.status = step(&out, &in, end);
        // The room is used again by the next call, so what was written is copied out at once.
        c.bytes.insert(c.bytes.end(), room.data(), room.data() + out.pos);
        if (c.status == TOLVO_NEED_INPUT) {
            EXPECT_EQ(in.pos, in.size) << "wants input with input left";
            // With the end announced there is nothing more to feed, so another pass would only
            // repeat the same request.
            if (end) {
                ADD_FAILURE() << "wants input after the last of it";
                break;
            }
        } else if (c.status == TOLVO_NEED_OUTPUT) {
            EXPECT_EQ(out.pos, out.size) << "wants room with room left";
        } else {
            // The end of the stream and errors both leave the loop here; it is for the caller to
            // compare the status with the one it expects.
            break;
        }
    }
    return c;
}

// Encodes with a new encoder each time. With length_known false the encoder begins with
// TOLVO_UNKNOWN_LENGTH, and the header it wrote first is replaced at the end, so the result can be
// compared byte for byte with an image of known length.
Coded compress_streaming(const Bytes& pcm, const tolvo_settings& s, size_t in_piece, size_t out_piece,
                         bool length_known = true) {
    tolvo_encoder* e = tolvo_encoder_create();
    EXPECT_EQ(tolvo_encoder_begin(e, &s, length_known ? pcm.size() : TOLVO_UNKNOWN_LENGTH, 0), TOLVO_OK);
    Coded c = stream(pcm, in_piece, out_piece, [e](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
        return tolvo_encoder_compress(e, out, in, end);
    });
    // tolvo_encoder_header writes TOLVO_HEADER_BYTES bytes, so an image cut short by an error must
    // not be handed to it.
    if (!length_known && c.bytes.size() >= TOLVO_HEADER_BYTES) {
        // The caller that can seek writes the final header over the first.
        EXPECT_EQ(tolvo_encoder_header(e, c.bytes.data()), TOLVO_OK);
    }
    tolvo_encoder_free(e);
    return c;
}

// The flags go straight to tolvo_decoder_begin, which lets the same helper run the portable loops.
// The decoder lives until stream has returned, as the lambda uses it through the captured pointer.
Coded decompress_streaming(const Bytes& tvo, size_t in_piece, size_t out_piece, unsigned flags = 0) {
    tolvo_decoder* d = tolvo_decoder_create();
    EXPECT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
    Coded c = stream(tvo, in_piece, out_piece, [d](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
        return tolvo_decoder_decompress(d, out, in, end);
    });
    tolvo_decoder_free(d);
    return c;
}

using cases::recordings;

// ---- round trips ---------------------------------------------------------------

// The one-shot functions and whole-buffer streaming give the program's
// bytes and restore the data, and the header tells the settings.
void expect_like_the_program(const Bytes& wav, const Setting& s) {
    const Bytes pcm = harness::data_of(wav);
    const harness::Result program = harness::compress_wav(wav, s.options);
    // An ASSERT leaves only this helper, not the test that called it, so the caller's loop goes on
    // with the next setting.
    ASSERT_TRUE(program.ok) << program.error;
    const tolvo_settings settings = settings_of(s.options);
    const Coded once = compress_once(pcm, settings);
    ASSERT_EQ(once.status, TOLVO_OK);
    // Compared inside EXPECT_TRUE so that a failure prints the message and not the contents of two
    // byte vectors.
    EXPECT_TRUE(once.bytes == program.bytes) << "one-shot image differs from the program's";
    const Coded whole = compress_streaming(pcm, settings, 0, 0);
    EXPECT_EQ(whole.status, TOLVO_END);
    EXPECT_TRUE(whole.bytes == program.bytes) << "streamed image differs from the program's";

    tolvo_header_info info;
    // Only the first TOLVO_HEADER_BYTES bytes are offered: reading the header must not need the
    // rest of the image. The frame size is left out of the comparisons below, because the header
    // may hold a smaller one than was asked for, as UnknownLengthHeaderBeforeTheEnd shows.
    ASSERT_EQ(tolvo_read_header(program.bytes.data(), TOLVO_HEADER_BYTES, &info), TOLVO_OK);
    EXPECT_EQ(info.pcm_bytes, pcm.size());
    EXPECT_EQ(info.settings.encoder, settings.encoder);
    EXPECT_EQ(info.settings.predictor, settings.predictor);
    EXPECT_EQ(info.settings.k_history_size, settings.k_history_size);
    EXPECT_EQ(info.settings.stereo, settings.stereo);

    // Both restores start from the program's image and not from the library's own, so the library
    // is also shown to read what the program writes.
    const Coded back = decompress_once(program.bytes);
    ASSERT_EQ(back.status, TOLVO_OK);
    EXPECT_TRUE(back.bytes == pcm) << "one-shot restore differs";
    const Coded streamed = decompress_streaming(program.bytes, 0, 0);
    EXPECT_EQ(streamed.status, TOLVO_END);
    EXPECT_TRUE(streamed.bytes == pcm) << "streamed restore differs";
}

TEST(ApiRoundTrip, RecordingsUnderEverySettingGiveTheProgramsBytes) {
    const auto files = recordings();
    // With no recordings the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    for (const auto& file : files) {
        const Bytes wav = wavgen::read_file(file.string());
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(file.filename().string() + " " + s.name);
            expect_like_the_program(wav, s);
        }
    }
}

TEST(ApiRoundTrip, SignalsAndOddLengthsUnderEverySettingGiveTheProgramsBytes) {
    for (const cases::Signal& signal : kSignals) {
        // A pair takes 4 bytes, so these lengths end at different places in one: 1 byte is a
        // quarter of a pair, 7 leaves 3 bytes over, 4 * 511 + 2 leaves 2, 4 * 4097 + 3 leaves 3,
        // and 4 * 20000 ends on a whole pair.
        for (size_t bytes : {size_t{1}, size_t{7}, size_t{4 * 511 + 2}, size_t{4 * 4097 + 3}, size_t{4 * 20000}}) {
            // The number of pairs is rounded up and the surplus cut off by the resize: 7 bytes
            // give (7 + 3) / 4 = 2 pairs, or 8 bytes, cut to 7.
            Bytes pcm = wavgen::pcm_bytes(signal.make((bytes + 3) / 4));
            pcm.resize(bytes);
            for (const Setting& s : kSettings) {
                SCOPED_TRACE(std::string(signal.name) + " " + std::to_string(bytes) + " bytes " + s.name);
                expect_like_the_program(wavgen::canonical_wav(pcm), s);
            }
        }
    }
}

// The bound holds for the signals whose codes are the longest there are
// (K falls to 0 on flat stretches and each full-scale edge costs a long
// unary code), and a buffer of its size always takes the image.
TEST(ApiRoundTrip, BoundHoldsForTheLongestCodes) {
    const Bytes square = wavgen::pcm_bytes(wavgen::square(400, 3, false));
    const Bytes pulses = wavgen::pcm_bytes(wavgen::square(400, 50, true));
    // Loops over pointers, as an initializer list of the vectors themselves would copy them.
    for (const Bytes* pcm : {&square, &pulses}) {
        // The buffer is exactly as large as the bound, so TOLVO_OK below already shows that the
        // image fits; a bound that is too low would show as TOLVO_ERROR_OUTPUT_TOO_SMALL.
        Bytes out(tolvo_compress_bound(pcm->size()));
        for (const char* name : {"kh1", "en1", "pr0", "defaults"}) {
            SCOPED_TRACE(name);
            const tolvo_settings s = settings_of(cases::setting(name).options);
            size_t written = 0;
            ASSERT_EQ(tolvo_compress(out.data(), out.size(), &written, pcm->data(), pcm->size(), &s), TOLVO_OK);
            EXPECT_LE(written, tolvo_compress_bound(pcm->size()));
        }
    }
    // At the top of the range the bound must stay at SIZE_MAX; a sum that wrapped round would give
    // a small number and so a buffer far too short.
    EXPECT_EQ(tolvo_compress_bound(SIZE_MAX), SIZE_MAX);
    // Even with no data the bound has to leave room for the header and 4 bytes more.
    EXPECT_GE(tolvo_compress_bound(0), size_t{TOLVO_HEADER_BYTES + 4});
}

// Input and output in pieces of 1, 2, 3, 7 and 4096 bytes, of sizes that
// vary, and whole: the same image and the same PCM data every time, also
// with the length unknown until the end (and the header written over).
TEST(ApiStreaming, PiecesOfAnySizeGiveTheSameBytes) {
    struct Source {
        const char* name;
        Bytes pcm;
    };
    std::vector<Source> sources = {
        {"music", wavgen::pcm_bytes(wavgen::music(3000, 5))},
        {"square, odd length", wavgen::pcm_bytes(wavgen::square(1500, 40, true))},
    };
    // Taking 3 bytes off whole pairs leaves a last pair with only 1 of its 4 bytes, so the odd end
    // has to survive every way of cutting the input.
    sources[1].pcm.resize(sources[1].pcm.size() - 3);
    const auto files = recordings();
    // Recordings are an extra here, so the test still runs without them; the round-trip test is
    // the one that insists on them.
    if (!files.empty()) {
        const Bytes data = harness::data_of(wavgen::read_file(files.front().string()));
        // Only the first 150000 bytes are used, since each source is coded and decoded many times
        // for every setting.
        sources.push_back({"recording", Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), 150000))});
    }
    const Setting chosen[] = {cases::setting("defaults"), cases::setting("en1"),    cases::setting("pr4"),
                              cases::setting("fr64"),     cases::setting("fr1001"), cases::setting("fr20000 pr1"),
                              cases::setting("fr100000")};
    const size_t kPieces[] = {1, 2, 3, 7, 4096, 0};
    for (const Source& src : sources) {
        for (const Setting& s : chosen) {
            const tolvo_settings settings = settings_of(s.options);
            // The one-shot image is the reference for all the piece sizes below, so a single wrong
            // piece size shows up as a difference from it.
            const Coded want = compress_once(src.pcm, settings);
            ASSERT_EQ(want.status, TOLVO_OK);
            // Of the 36 combinations the condition below drops 6: a piece of 1 on one side with 7,
            // 4096 or whole on the other. Pairs such as 1 with 3, or 2 with 4096, are still run.
            for (size_t in_piece : kPieces) {
                for (size_t out_piece : kPieces) {
                    // The smallest pieces with the smallest only, as they are slow.
                    if ((in_piece && in_piece < 4) != (out_piece && out_piece < 4) && (in_piece == 1 || out_piece == 1))
                        continue;
                    SCOPED_TRACE(std::string(src.name) + " " + s.name + " in " + std::to_string(in_piece) + " out " +
                                 std::to_string(out_piece));
                    const Coded image = compress_streaming(src.pcm, settings, in_piece, out_piece);
                    EXPECT_EQ(image.status, TOLVO_END);
                    EXPECT_TRUE(image.bytes == want.bytes) << "streamed image differs";
                    // Here the encoder learns the length only at the end; compress_streaming then
                    // puts the final header over the first, so even the header bytes must equal
                    // those of the one-shot image.
                    const Coded unknown = compress_streaming(src.pcm, settings, in_piece, out_piece, false);
                    EXPECT_EQ(unknown.status, TOLVO_END);
                    EXPECT_TRUE(unknown.bytes == want.bytes) << "image of unknown length differs";
                    const Coded pcm = decompress_streaming(want.bytes, in_piece, out_piece);
                    EXPECT_EQ(pcm.status, TOLVO_END);
                    EXPECT_TRUE(pcm.bytes == src.pcm) << "streamed restore differs";
                }
            }
            // The portable decoding loops, whole and in pieces.
            EXPECT_TRUE(decompress_streaming(want.bytes, 0, 0, TOLVO_FLAG_PORTABLE_LOOPS).bytes == src.pcm);
            EXPECT_TRUE(decompress_streaming(want.bytes, 7, 4096, TOLVO_FLAG_PORTABLE_LOOPS).bytes == src.pcm);
        }
    }
}

// With TOLVO_FLAG_REWIND a long frame of the frame-adaptive mode is given
// twice, from where the encoder says, instead of being held: the same
// image, in any pieces; other frames and modes never ask for it.
TEST(ApiStreaming, LongFramesGivenTwiceGiveTheSameImage) {
    Bytes pcm = wavgen::pcm_bytes(wavgen::music(40000, 6));
    // Makes the length odd, so the last frame ends inside a pair.
    pcm.resize(pcm.size() - 1);
    for (const char* name : {"fr20000 pr1", "fr100000", "defaults", "fr1001"}) {
        const Setting& setting = cases::setting(name);
        for (size_t piece : {size_t{7}, size_t{4096}, size_t{100000}}) {
            SCOPED_TRACE(std::string(name) + " pieces of " + std::to_string(piece));
            const tolvo_settings s = settings_of(setting.options);
            tolvo_encoder* e = tolvo_encoder_create();
            ASSERT_EQ(tolvo_encoder_begin(e, &s, pcm.size(), TOLVO_FLAG_REWIND), TOLVO_OK);
            // The room of 5000 bytes is much smaller than a long frame, so the encoder often has
            // to stop for output and go on afterwards.
            Bytes image, room(5000);
            size_t fed = 0;
            int rewinds = 0;
            tolvo_in_buffer in{pcm.data(), 0, 0};
            tolvo_status st;
            do {
                // This also serves the rewind: the empty buffer set there counts as used up, so
                // the next pass feeds from the new fed.
                if (in.pos == in.size) {
                    const size_t n = std::min(piece, pcm.size() - fed);
                    in = {pcm.data() + fed, n, 0};
                    fed += n;
                }
                tolvo_out_buffer out{room.data(), room.size(), 0};
                st = tolvo_encoder_compress(e, &out, &in, fed == pcm.size());
                image.insert(image.end(), room.data(), room.data() + out.pos);
                if (st == TOLVO_REWIND) {
                    tolvo_statistics stats;
                    // After TOLVO_REWIND, pcm_bytes in the statistics is the position in the data
                    // from which the encoder wants its input again.
                    tolvo_encoder_statistics(e, &stats);
                    // That position must be the start of a frame. A frame size counts 16-bit
                    // samples and is rounded down to an even number, so 20000 means multiples of
                    // 40000 bytes.
                    EXPECT_EQ(stats.pcm_bytes % (2 * (setting.options.frame_size & ~1u)), 0u);
                    // What is left of the current piece no longer matters; feeding goes on from
                    // the position given, even if that lies several pieces back.
                    fed = stats.pcm_bytes;
                    in = {pcm.data(), 0, 0};
                    ++rewinds;
                }
            } while (st == TOLVO_NEED_INPUT || st == TOLVO_NEED_OUTPUT || st == TOLVO_REWIND);
            tolvo_encoder_free(e);
            EXPECT_EQ(st, TOLVO_END);
            EXPECT_TRUE(image == compress_once(pcm, s).bytes);
            // Only predictor 6 with frames of more than 8192 samples asks for data again, so
            // "fr1001" expects no rewind.
            const bool twice = setting.options.predictor == 6 && setting.options.frame_size > 8192;
            // One rewind for each frame, the shorter last one included, hence the rounding up. For
            // 159999 bytes, frames of 20000 samples take 40000 bytes each and give (159999 +
            // 39999) / 40000 = 4 rewinds, while frames of 100000 give 1.
            EXPECT_EQ(rewinds, twice ? static_cast<int>((pcm.size() + 2 * setting.options.frame_size - 1) /
                                                        (2 * setting.options.frame_size))
                                     : 0);
        }
    }
}

// Without its rewrite, the header of an image of unknown length says so;
// the stream is the same.
TEST(ApiStreaming, UnknownLengthHeaderBeforeTheEnd) {
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(1000, 2));
    tolvo_settings s;
    tolvo_default_settings(&s);
    // An odd size larger than the data, so that both adjustments to the header's frame size can be
    // seen: to 5000 at the start, and to 4000 once the length is known.
    s.frame_size = 5001;
    tolvo_encoder* e = tolvo_encoder_create();
    ASSERT_EQ(tolvo_encoder_begin(e, &s, TOLVO_UNKNOWN_LENGTH, 0), TOLVO_OK);
    unsigned char header[TOLVO_HEADER_BYTES];
    // Asked for directly after begin, before any data has gone in: this is the header that goes
    // out first.
    ASSERT_EQ(tolvo_encoder_header(e, header), TOLVO_OK);
    tolvo_header_info info;
    ASSERT_EQ(tolvo_read_header(header, sizeof header, &info), TOLVO_OK);
    EXPECT_EQ(info.pcm_bytes, 0xFFFFFFFFu);
    EXPECT_EQ(info.frame_size, 5000u);  // made of whole pairs
    Bytes out(pcm.size() * 2);
    tolvo_in_buffer in{pcm.data(), pcm.size(), 0};
    tolvo_out_buffer o{out.data(), out.size(), 0};
    ASSERT_EQ(tolvo_encoder_compress(e, &o, &in, 1), TOLVO_END);
    // The same call after TOLVO_END gives the final header, as the encoder now knows how much data
    // there was.
    ASSERT_EQ(tolvo_encoder_header(e, header), TOLVO_OK);
    ASSERT_EQ(tolvo_read_header(header, sizeof header, &info), TOLVO_OK);
    EXPECT_EQ(info.pcm_bytes, pcm.size());
    EXPECT_EQ(info.frame_size, 4000u);  // no longer than the data
    tolvo_encoder_free(e);
    // The four length bytes in the output are still those of the first header: the encoder does
    // not go back to change what it has given out, so the caller has to copy the new header in.
    EXPECT_EQ(std::memcmp(out.data() + 12, "\xFF\xFF\xFF\xFF", 4), 0);
    std::memcpy(out.data(), header, sizeof header);
    // The buffer was made larger than the image, so the unused tail is cut off before decoding.
    out.resize(o.pos);
    EXPECT_TRUE(decompress_once(out).bytes == pcm);
}

// ---- statistics ---------------------------------------------------------------

TEST(ApiStatistics, CountsAndTheStateOfTheCoder) {
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(5000, 9));
    for (const Setting& s : {cases::setting("defaults"), cases::setting("en1"), cases::setting("en2")}) {
        SCOPED_TRACE(s.name);
        const tolvo_settings settings = settings_of(s.options);
        tolvo_statistics plain{}, full{};
        Bytes images[2];
        // Runs the same data with and without TOLVO_FLAG_STATISTICS, to show that collecting
        // changes neither the image nor the values that are reported in any case.
        for (unsigned flags : {0u, unsigned{TOLVO_FLAG_STATISTICS}}) {
            tolvo_encoder* e = tolvo_encoder_create();
            ASSERT_EQ(tolvo_encoder_begin(e, &settings, pcm.size(), flags), TOLVO_OK);
            Bytes out(pcm.size() * 2);
            tolvo_in_buffer in{pcm.data(), pcm.size(), 0};
            tolvo_out_buffer o{out.data(), out.size(), 0};
            ASSERT_EQ(tolvo_encoder_compress(e, &o, &in, 1), TOLVO_END);
            out.resize(o.pos);
            // The flag itself is the index, which works only while TOLVO_FLAG_STATISTICS is 1;
            // with another value this needs an index of its own.
            images[flags] = out;
            ASSERT_EQ(tolvo_encoder_statistics(e, flags ? &full : &plain), TOLVO_OK);
            tolvo_encoder_free(e);
        }
        EXPECT_TRUE(images[0] == images[1]) << "statistics changed the image";
        // Byte counts are reported whether or not the flag was given.
        for (const tolvo_statistics* st : {&plain, &full}) {
            EXPECT_EQ(st->pcm_bytes, pcm.size());
            EXPECT_EQ(st->stream_bytes, images[0].size());
        }
        // The current K and the last value belong to the coder's own state, so they must agree
        // with and without the flag; the ranges and means are what the flag adds.
        EXPECT_EQ(plain.k_mid, full.k_mid);
        EXPECT_EQ(plain.last_ave, full.last_ave);
        EXPECT_EQ(plain.k_high_mid, 0);  // not collected
        EXPECT_GT(full.k_high_mid, 0);
        EXPECT_LE(full.residual_low_mid, full.residual_high_mid);
        EXPECT_GT(full.residual_mean_mid, 0.0);
        // This encoder keeps one K for both channels, so the two reported values have to be the
        // same.
        if (settings.encoder == TOLVO_ENCODER_SINGLE_K) {
            EXPECT_EQ(full.k_mid, full.k_ave);
            EXPECT_EQ(full.k_high_ave, 0);  // both channels count under mid
        }

        // The decoder ends in the encoder's K state, with the newest values.
        tolvo_decoder* d = tolvo_decoder_create();
        ASSERT_EQ(tolvo_decoder_begin(d, TOLVO_FLAG_STATISTICS), TOLVO_OK);
        // Exactly the size of the data: the decoder must reach TOLVO_END in a single call, without
        // asking for room beyond the last byte.
        Bytes back(pcm.size());
        tolvo_in_buffer in{images[0].data(), images[0].size(), 0};
        tolvo_out_buffer o{back.data(), back.size(), 0};
        ASSERT_EQ(tolvo_decoder_decompress(d, &o, &in, 1), TOLVO_END);
        tolvo_statistics dec{};
        ASSERT_EQ(tolvo_decoder_statistics(d, &dec), TOLVO_OK);
        tolvo_decoder_free(d);
        EXPECT_EQ(dec.pcm_bytes, pcm.size());
        // Encoder and decoder see the same residuals in the same order, so their K, ranges and
        // means have to match at the end. A difference here would point to the two sides adapting
        // K differently.
        EXPECT_EQ(dec.k_mid, full.k_mid);
        EXPECT_EQ(dec.k_ave, full.k_ave);
        EXPECT_EQ(dec.k_low_mid, full.k_low_mid);
        EXPECT_EQ(dec.k_high_ave, full.k_high_ave);
        EXPECT_DOUBLE_EQ(dec.k_mean_mid, full.k_mean_mid);
        EXPECT_EQ(dec.residual_high_ave, full.residual_high_ave);
        EXPECT_DOUBLE_EQ(dec.residual_mean_ave, full.residual_mean_ave);
    }
}

// A decoder asked for its statistics before any header has set its coder
// up (just begun, or after a refused header) reports nothing decoded and
// a K in range, on one thread and on two.
TEST(ApiStatistics, DecoderBeforeAnyHeader) {
    // As long as a full header, 24 bytes, so it is refused for its first bytes and not for being
    // too short.
    const Bytes not_tvo = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const unsigned flags : {0u, unsigned{TOLVO_FLAG_STATISTICS}, unsigned{TOLVO_FLAG_TWO_THREADS}}) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << (refused ? ", refused header" : ", begun"));
            tolvo_decoder* d = tolvo_decoder_create();
            ASSERT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
            if (refused) {
                Bytes room(64);
                tolvo_in_buffer in{not_tvo.data(), not_tvo.size(), 0};
                tolvo_out_buffer o{room.data(), room.size(), 0};
                // The refusal puts the decoder in its error state; the statistics must still be
                // available after it, with TOLVO_OK.
                EXPECT_EQ(tolvo_decoder_decompress(d, &o, &in, 1), TOLVO_ERROR_NOT_TVO);
            }
            tolvo_statistics st{};
            EXPECT_EQ(tolvo_decoder_statistics(d, &st), TOLVO_OK);
            EXPECT_EQ(st.pcm_bytes, 0u);
            EXPECT_GE(st.k_mid, 0);
            // A K is asked for even though no header has chosen an encoder yet, so the test fixes
            // only the range 0 to 31 and not a value.
            EXPECT_LE(st.k_mid, 31);
            EXPECT_GE(st.k_ave, 0);
            EXPECT_LE(st.k_ave, 31);
            tolvo_decoder_free(d);
        }
    }
}

// ---- refused inputs --------------------------------------------------------------

Bytes good_image() {
    // The tests below damage copies of this image. It uses the default settings, and the row with
    // frame size 63 depends on that, as it expects the default predictor to check the frame size.
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(4000, 4));
    tolvo_settings s;
    tolvo_default_settings(&s);
    return compress_once(pcm, s).bytes;
}

// Stores the low byte first, the byte order of the header: 4 becomes 04 00. The caller must make
// sure that both bytes lie inside the vector.
void set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Four bytes, lowest first: 63 becomes 3F 00 00 00.
void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Both ways of decoding give the status, one-shot and in small pieces.
void expect_refused(const Bytes& tvo, tolvo_status status) {
    EXPECT_EQ(decompress_once(tvo).status, status);
    // With pieces of 7 bytes the 24-byte header arrives over four calls, and 3 bytes of room hold
    // less than one pair, so the status must not depend on where the calls divide the data.
    EXPECT_EQ(decompress_streaming(tvo, 7, 3).status, status);
    EXPECT_EQ(decompress_streaming(tvo, 4096, 4096).status, status);
}

TEST(ApiRefusal, HeadersWithTheFieldAtFault) {
    struct Case {
        const char* name;
        size_t offset;
        int width;
        uint32_t value;
        tolvo_status status;
        tolvo_header_field field;
    };
    // Each row changes one field of an otherwise good image, so the status and the field reported
    // can come only from that change. The two K history values lie on either side of the range 1
    // to 256.
    const Case kCases[] = {
        {"magic", 0, 4, 0x4F564C55, TOLVO_ERROR_NOT_TVO, TOLVO_FIELD_NONE},
        {"encoder 0", 6, 2, 0, TOLVO_ERROR_HEADER, TOLVO_FIELD_ENCODER},
        {"encoder 4", 6, 2, 4, TOLVO_ERROR_HEADER, TOLVO_FIELD_ENCODER},
        {"predictor 7", 8, 2, 7, TOLVO_ERROR_HEADER, TOLVO_FIELD_PREDICTOR},
        {"K history 0", 10, 2, 0, TOLVO_ERROR_HEADER, TOLVO_FIELD_K_HISTORY_SIZE},
        {"K history 257", 10, 2, 257, TOLVO_ERROR_HEADER, TOLVO_FIELD_K_HISTORY_SIZE},
        {"frame 63 in the frame mode", 16, 4, 63, TOLVO_ERROR_HEADER, TOLVO_FIELD_FRAME_SIZE},
        {"stereo 2", 20, 2, 2, TOLVO_ERROR_HEADER, TOLVO_FIELD_STEREO},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes tvo = good_image();
        if (c.width == 2) set16(tvo, c.offset, c.value);
        else set32(tvo, c.offset, c.value);
        tolvo_header_info info;
        EXPECT_EQ(tolvo_read_header(tvo.data(), tvo.size(), &info), c.status);
        // The info is filled in even when the header is refused, to tell which field was at fault;
        // a wrong magic belongs to no field and gives TOLVO_FIELD_NONE.
        EXPECT_EQ(info.bad_field, c.field);
        expect_refused(tvo, c.status);
        tolvo_decoder* d = tolvo_decoder_create();
        tolvo_decoder_begin(d, 0);
        tolvo_in_buffer in{tvo.data(), tvo.size(), 0};
        Bytes room(100);
        tolvo_out_buffer out{room.data(), room.size(), 0};
        EXPECT_EQ(tolvo_decoder_decompress(d, &out, &in, 1), c.status);
        // The decoder remembers the refusal, so asking it for the header gives the same status as
        // decoding did.
        EXPECT_EQ(tolvo_decoder_header(d, &info), c.status);
        // The error stays until the decoder begins again.
        EXPECT_EQ(tolvo_decoder_decompress(d, &out, &in, 1), c.status);
        EXPECT_EQ(tolvo_decoder_begin(d, 0), TOLVO_OK);
        const Bytes good = good_image();
        // After begin, nothing of the refused header may remain: the decoder wants input again
        // before it has a header to give.
        EXPECT_EQ(tolvo_decoder_header(d, &info), TOLVO_NEED_INPUT);
        tolvo_in_buffer again{good.data(), good.size(), 0};
        // 1 MiB is more than the whole restored signal takes, so one call can run to TOLVO_END.
        Bytes pcm(1 << 20);
        tolvo_out_buffer all{pcm.data(), pcm.size(), 0};
        EXPECT_EQ(tolvo_decoder_decompress(d, &all, &again, 1), TOLVO_END);
        EXPECT_EQ(tolvo_decoder_header(d, &info), TOLVO_OK);
        tolvo_decoder_free(d);
    }
}

TEST(ApiRefusal, EveryCutIsTruncated) {
    const Bytes tvo = good_image();
    // Every cut in the header and the first words, then at a step through.
    for (size_t keep = 0; keep < tvo.size(); keep += keep < 200 ? 1 : 509) {
        SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(tvo.size()));
        const Bytes cut(tvo.begin(), tvo.begin() + static_cast<long>(keep));
        expect_refused(cut, TOLVO_ERROR_TRUNCATED);
    }
}

// One bit flipped at a time: refused exactly when the reference model
// refuses it, and restored as the model restores it. The model takes the
// last word of the stream as it finds it, where the decoder reads ahead.
TEST(ApiRefusal, FlippedBitsDecodeAsTheModelDecodes) {
    const Bytes tvo = good_image();
    // Starts behind the 24-byte header, at bit 1 of byte 24, so only coded data is damaged. The
    // step is 32 bytes and 7 bits: the next flip is bit 0 of byte 57, then bit 7 of byte 89, and
    // so on through all eight bit positions.
    for (size_t bit = 24 * 8 + 1; bit < 8 * tvo.size(); bit += 263) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes damaged = tvo;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const ref::Decoded model = ref::decode(damaged);
        const Coded got = decompress_once(damaged);
        const Coded pieces = decompress_streaming(damaged, 5, 11);
        // Streaming reports success as TOLVO_END and the one-shot call as TOLVO_OK, so the first
        // is mapped to the second before the two are compared.
        EXPECT_EQ(pieces.status == TOLVO_END ? TOLVO_OK : pieces.status, got.status);
        // Asserted, because the branches below rely on the model and the decoder agreeing whether
        // the image is good.
        ASSERT_EQ(got.status == TOLVO_OK, model.ok) << tolvo_status_string(got.status) << " / " << model.error;
        if (model.ok) {
            EXPECT_TRUE(got.bytes == model.pcm);
            EXPECT_TRUE(pieces.bytes == model.pcm);
        } else {
            // The header is intact, so only errors found in the coded data can come up. The model
            // has no status to compare, so either of the two is accepted.
            EXPECT_TRUE(got.status == TOLVO_ERROR_CORRUPT || got.status == TOLVO_ERROR_TRUNCATED)
                << tolvo_status_string(got.status);
        }
    }
}

// A header that claims 4 GiB of data, and one with the largest frames as
// well (its later frames' order codes are then read as codes): the decoder
// stops where the stream ends or goes wrong, and its memory stays what it
// was.
TEST(ApiRefusal, HostileLengthsNeitherHangNorGrowMemory) {
    Bytes tvo = good_image();
    // Offset 12 holds the length of the data and offset 16 the frame size. The second image is
    // copied after this change, so it carries both claims.
    set32(tvo, 12, 0xFFFFFFFFu);
    Bytes long_frames = tvo;
    set32(long_frames, 16, 0xFFFFFFFFu);
    for (const Bytes* image : {&tvo, &long_frames}) {
        size_t written = 0;
        Bytes small(1000);
        // The claimed length alone decides here: 1000 bytes are less than 0xFFFFFFFF, so the call
        // is refused and written tells the size that would be needed.
        EXPECT_EQ(tolvo_decompress(small.data(), small.size(), &written, image->data(), image->size()),
                  TOLVO_ERROR_OUTPUT_TOO_SMALL);
        EXPECT_EQ(written, 0xFFFFFFFFu);
        tolvo_decoder* d = tolvo_decoder_create();
        tolvo_decoder_begin(d, 0);
        Bytes room(1 << 16);
        // Taken after the decoder has begun and the room exists, so any growth seen later comes
        // from decoding itself.
        const size_t before = mallinfo2().uordblks;
        tolvo_in_buffer in{image->data(), image->size(), 0};
        tolvo_status st;
        size_t most = before;
        do {
            // Each pass writes over the same room, as the restored data does not matter here;
            // collecting it would also disturb the memory count.
            tolvo_out_buffer out{room.data(), room.size(), 0};
            st = tolvo_decoder_decompress(d, &out, &in, 1);
            // Read after every call and not just at the end, so memory that grows during decoding
            // and is given back later still shows.
            most = std::max(most, mallinfo2().uordblks);
        } while (st == TOLVO_NEED_OUTPUT);
        EXPECT_EQ(st, image == &tvo ? TOLVO_ERROR_TRUNCATED : TOLVO_ERROR_CORRUPT);
        // Nothing allocated while decoding (mallinfo sees nothing under a
        // sanitizer, which holds the same then).
        EXPECT_EQ(most, before);
        tolvo_decoder_free(d);
    }
}

TEST(ApiRefusal, BadParametersAndCallsOutOfOrder) {
    tolvo_settings s;
    tolvo_default_settings(&s);
    const Bytes pcm(400, 1);
    Bytes out(1 << 16);
    size_t written = 0;
    // Edits a copy, so each case has exactly one bad setting and none carries over to the next.
    // The lambdas capture nothing, which lets them be passed as plain function pointers.
    const auto with = [&](void (*edit)(tolvo_settings&)) {
        tolvo_settings t = s;
        edit(t);
        return tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), &t);
    };
    EXPECT_EQ(with([](tolvo_settings& t) { t.encoder = 4; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.encoder = -1; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.predictor = 0; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.k_history_size = 257; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.frame_size = 63; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.frame_size = 0x80000000u; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(with([](tolvo_settings& t) { t.stereo = 2; }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(tolvo_compress(nullptr, 10, &written, pcm.data(), pcm.size(), &s), TOLVO_ERROR_PARAMETER);
    // A null input is refused here because its size is 4, not 0.
    EXPECT_EQ(tolvo_compress(out.data(), out.size(), &written, nullptr, 4, &s), TOLVO_ERROR_PARAMETER);
    // Null settings are the defaults.
    EXPECT_EQ(tolvo_compress(out.data(), out.size(), &written, pcm.data(), pcm.size(), nullptr), TOLVO_OK);
    // 30 bytes hold the header but not the image, so this covers running out of room after the
    // header has fitted. The size needed comes back in written.
    EXPECT_EQ(tolvo_compress(out.data(), 30, &written, pcm.data(), pcm.size(), nullptr), TOLVO_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_GT(written, 30u);
    EXPECT_EQ(tolvo_read_header(nullptr, 24, nullptr), TOLVO_ERROR_PARAMETER);

    tolvo_encoder* e = tolvo_encoder_create();
    tolvo_in_buffer in{pcm.data(), pcm.size(), 0};
    tolvo_out_buffer o{out.data(), out.size(), 0};
    unsigned char header[TOLVO_HEADER_BYTES];
    EXPECT_EQ(tolvo_encoder_compress(e, &o, &in, 1), TOLVO_ERROR_PARAMETER);  // not begun
    EXPECT_EQ(tolvo_encoder_header(e, header), TOLVO_ERROR_PARAMETER);
    // The length field has 32 bits, so 1 << 32 is the first length that does not fit in it.
    EXPECT_EQ(tolvo_encoder_begin(e, &s, uint64_t{1} << 32, 0), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(tolvo_encoder_begin(e, &s, pcm.size(), 0x80), TOLVO_ERROR_PARAMETER);
    // Rewinding is refused together with an unknown length, though each of them is accepted
    // without the other.
    EXPECT_EQ(tolvo_encoder_begin(e, &s, TOLVO_UNKNOWN_LENGTH, TOLVO_FLAG_REWIND), TOLVO_ERROR_PARAMETER);
    // The same encoder begins normally after three refused attempts. It is promised 404 bytes and
    // gets 400.
    EXPECT_EQ(tolvo_encoder_begin(e, &s, pcm.size() + 4, 0), TOLVO_OK);
    // The data ends before the length it began with.
    EXPECT_EQ(tolvo_encoder_compress(e, &o, &in, 1), TOLVO_ERROR_TRUNCATED);
    // The error stays: calling again gives the same status and does not go on with the stream.
    EXPECT_EQ(tolvo_encoder_compress(e, &o, &in, 1), TOLVO_ERROR_TRUNCATED);
    tolvo_out_buffer bad{out.data(), 10, 11};
    // A pos beyond the size is reported as a bad parameter even though the encoder still holds its
    // earlier error, so the buffers are checked before that error is returned.
    EXPECT_EQ(tolvo_encoder_compress(e, &bad, &in, 1), TOLVO_ERROR_PARAMETER);
    tolvo_encoder_free(e);
    // Freeing null must do nothing, so callers can clean up without a test of their own.
    tolvo_encoder_free(nullptr);
    tolvo_decoder_free(nullptr);
    tolvo_decoder* d = tolvo_decoder_create();
    tolvo_header_info info;
    EXPECT_EQ(tolvo_decoder_header(d, &info), TOLVO_ERROR_PARAMETER);  // not begun
    EXPECT_EQ(tolvo_decoder_begin(d, 0x80), TOLVO_ERROR_PARAMETER);
    tolvo_decoder_free(d);
}

TEST(ApiStatus, EveryStatusHasItsOwnText) {
    // A new status has to be added to this list by hand, or its text goes unchecked.
    const tolvo_status kAll[] = {TOLVO_OK,
                                 TOLVO_END,
                                 TOLVO_NEED_INPUT,
                                 TOLVO_NEED_OUTPUT,
                                 TOLVO_REWIND,
                                 TOLVO_ERROR_PARAMETER,
                                 TOLVO_ERROR_NOT_TVO,
                                 TOLVO_ERROR_HEADER,
                                 TOLVO_ERROR_CORRUPT,
                                 TOLVO_ERROR_TRUNCATED,
                                 TOLVO_ERROR_OUTPUT_TOO_SMALL,
                                 TOLVO_ERROR_MEMORY};
    std::set<std::string> texts;
    for (tolvo_status st : kAll) {
        ASSERT_NE(tolvo_status_string(st), nullptr);
        // Equal texts fall together in the set, so the sizes below match only if no two statuses
        // share one.
        texts.insert(tolvo_status_string(st));
        // Errors are exactly the negative statuses; TOLVO_END, the requests for input or output
        // and TOLVO_REWIND must not count as errors.
        EXPECT_EQ(TOLVO_IS_ERROR(st), static_cast<int>(st) < 0);
    }
    EXPECT_EQ(texts.size(), std::size(kAll));
    // Compares the number built into the library with the one in the header this test was compiled
    // with, so a mismatch between the two is noticed.
    EXPECT_EQ(tolvo_version_number(), static_cast<unsigned>(TOLVO_VERSION_NUMBER));
    // The text is written out here, so this line has to change together with the version.
    EXPECT_STREQ(tolvo_version_string(), "1.0.0");
}

// Objects on two threads at once, each coding its own signal in pieces,
// give what they give one at a time.
TEST(ApiThreads, TwoThreadsCodeAtOnce) {
    const Bytes pcm[2] = {wavgen::pcm_bytes(wavgen::music(30000, 1)), wavgen::pcm_bytes(wavgen::white_noise(20000, 2, 4000))};
    tolvo_settings s[2];
    tolvo_default_settings(&s[0]);
    tolvo_default_settings(&s[1]);
    s[1].encoder = TOLVO_ENCODER_DUAL_K;
    s[1].predictor = TOLVO_PREDICTOR_PER_VALUE;
    Coded alone[2];
    // Coded one after the other before any thread starts, to have results that running at once
    // cannot have influenced.
    for (int i = 0; i < 2; ++i) alone[i] = compress_once(pcm[i], s[i]);
    Coded image[2], back[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // i is captured by value, as the loop changes it while the thread runs. The arrays are
        // shared by reference without a lock, which works because each thread writes only the
        // elements at its own index.
        threads[i] = std::thread([&, i] {
            // Three rounds give the threads more time to overlap; each creates new coders, and the
            // result of the last round is the one compared.
            for (int round = 0; round < 3; ++round) {
                // The piece sizes differ between the threads, 1000 and 1333 bytes of input, so
                // their calls do not run in step.
                image[i] = compress_streaming(pcm[i], s[i], 1000 + 333 * i, 777);
                back[i] = decompress_streaming(image[i].bytes, 4096, 1000 + 17 * i);
            }
        });
    }
    // Both threads must have ended before their results are read; joining them also makes what
    // they wrote visible here.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(image[i].bytes == alone[i].bytes) << "thread " << i;
        EXPECT_TRUE(back[i].bytes == pcm[i]) << "thread " << i;
    }
}

}  // namespace
