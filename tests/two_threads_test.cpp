// TOLVO_FLAG_TWO_THREADS through the library's interface: an encoder or
// decoder coding on two threads ends every stream as one thread does. Each
// call's status, the bytes it took and delivered, and the statistics after
// it are recorded both ways; the output, the input taken, the places the
// caller is sent back to, the last status and the statistics at the end are
// compared (only the asking for input and output in between may differ), on the recordings
// and the generated signals under every setting, in pieces down to one
// byte, with long frames given twice or held, with the length unknown, and
// on streams cut short or with bits turned over.
#include <tolvo/tolvo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/wavgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

// What a caller sees of one call.
struct Call {
    int status;
    size_t taken, delivered;
    tolvo_statistics stats;

    bool operator==(const Call& o) const {
        const tolvo_statistics& a = stats;
        const tolvo_statistics& b = o.stats;
        return status == o.status && taken == o.taken && delivered == o.delivered && a.pcm_bytes == b.pcm_bytes &&
               a.stream_bytes == b.stream_bytes && a.k_mid == b.k_mid && a.k_ave == b.k_ave &&
               a.last_mid == b.last_mid && a.last_ave == b.last_ave && a.residual_low_mid == b.residual_low_mid &&
               a.residual_high_mid == b.residual_high_mid && a.residual_low_ave == b.residual_low_ave &&
               a.residual_high_ave == b.residual_high_ave && a.residual_mean_mid == b.residual_mean_mid &&
               a.residual_mean_ave == b.residual_mean_ave && a.k_low_mid == b.k_low_mid &&
               a.k_high_mid == b.k_high_mid && a.k_low_ave == b.k_low_ave && a.k_high_ave == b.k_high_ave &&
               a.k_mean_mid == b.k_mean_mid && a.k_mean_ave == b.k_mean_ave;
    }
};

struct Trace {
    std::vector<Call> calls;
    Bytes bytes;  // all output
};

// Sizes of the pieces of input and output: fixed, or (0) sizes that vary
// at random from 1 byte to a few KiB.
struct Pieces {
    size_t in, out;
    const char* name;
};
constexpr Pieces kWhole{size_t{1} << 30, size_t{1} << 30, "whole"};
constexpr Pieces kPiecesOf64KiB{65536, 65536, "64 KiB"};
constexpr Pieces kRandomPieces{0, 0, "random"};
constexpr Pieces kBytes{1, 1, "1 byte"};

size_t piece(size_t fixed, std::mt19937* rng) {
    if (fixed) return fixed;
    return 1 + (*rng)() % ((*rng)() % 4 == 0 ? 9000 : 17);
}

// Drives an encoder (with `pcm`) or a decoder (with an image) as a caller
// does: new input once all is taken, the input again from where the
// encoder says after TOLVO_REWIND, until an end or an error.
template <typename Step, typename Stats>
Trace drive(const Bytes& input, Pieces p, Step step, Stats stats) {
    Trace run;
    std::mt19937 rng(11);
    Bytes room(std::min<size_t>(p.out ? p.out : 9000, size_t{1} << 26));
    size_t fed = 0;
    tolvo_in_buffer in{input.data(), 0, 0};
    for (;;) {
        if (in.pos == in.size && fed < input.size()) {
            const size_t n = std::min(piece(p.in, &rng), input.size() - fed);
            in = {input.data() + fed, n, 0};
            fed += n;
        }
        tolvo_out_buffer out{room.data(), std::min(piece(p.out, &rng), room.size()), 0};
        const size_t before = in.pos;
        Call c{};
        c.status = step(&out, &in, fed == input.size());
        c.taken = in.pos - before;
        c.delivered = out.pos;
        stats(&c.stats);
        run.bytes.insert(run.bytes.end(), room.data(), room.data() + out.pos);
        run.calls.push_back(c);
        if (c.status == TOLVO_REWIND) {
            fed = static_cast<size_t>(c.stats.pcm_bytes);
            in = {input.data() + fed, 0, 0};
            continue;
        }
        if (c.status != TOLVO_NEED_INPUT && c.status != TOLVO_NEED_OUTPUT) break;
        if (run.calls.size() > 40'000'000) {
            ADD_FAILURE() << "no end";
            break;
        }
    }
    return run;
}

Trace encode(const Bytes& pcm, const tolvo_settings& s, unsigned flags, bool known, Pieces p) {
    tolvo_encoder* e = tolvo_encoder_create();
    Trace run;
    const tolvo_status begun = tolvo_encoder_begin(e, &s, known ? pcm.size() : TOLVO_UNKNOWN_LENGTH, flags);
    if (begun == TOLVO_OK) {
        run = drive(
            pcm, p, [e](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) { return tolvo_encoder_compress(e, out, in, end); },
            [e](tolvo_statistics* st) { tolvo_encoder_statistics(e, st); });
        unsigned char header[TOLVO_HEADER_BYTES];
        if (!known && tolvo_encoder_header(e, header) == TOLVO_OK && run.bytes.size() >= TOLVO_HEADER_BYTES)
            std::memcpy(run.bytes.data(), header, TOLVO_HEADER_BYTES);
    } else {
        run.calls.push_back({begun, 0, 0, {}});
    }
    tolvo_encoder_free(e);
    return run;
}

Trace decode(const Bytes& tvo, unsigned flags, Pieces p) {
    tolvo_decoder* d = tolvo_decoder_create();
    EXPECT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
    Trace run = drive(
        tvo, p, [d](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) { return tolvo_decoder_decompress(d, out, in, end); },
        [d](tolvo_statistics* st) { tolvo_decoder_statistics(d, st); });
    tolvo_decoder_free(d);
    return run;
}

// What two threads must answer as one: the calls may be paced otherwise
// (an encoder asks for input while codes are still being packed, a decoder
// takes input ahead), so the runs are compared by their endings: all the
// input taken and output delivered, where the caller was sent back, and
// the last call, its status and the statistics after it.
struct Ending {
    size_t taken = 0, delivered = 0;
    std::vector<uint64_t> rewinds;  // the PCM bytes taken at each
    Call last{};
};

Ending ending_of(const Trace& run) {
    Ending e;
    for (const Call& c : run.calls) {
        e.taken += c.taken;
        e.delivered += c.delivered;
        if (c.status == TOLVO_REWIND) e.rewinds.push_back(c.stats.pcm_bytes);
    }
    if (!run.calls.empty()) e.last = run.calls.back();
    e.last.taken = e.last.delivered = 0;
    return e;
}

void expect_same(const Trace& one, const Trace& two) {
    ASSERT_FALSE(two.calls.empty());
    const Ending a = ending_of(one), b = ending_of(two);
    EXPECT_EQ(a.taken, b.taken) << "the input taken differs";
    EXPECT_EQ(a.delivered, b.delivered) << "the output delivered differs";
    EXPECT_EQ(a.rewinds, b.rewinds) << "the caller goes back elsewhere";
    EXPECT_EQ(a.last.status, b.last.status) << "the last status differs";
    EXPECT_TRUE(a.last == b.last) << "the statistics at the end differ";
    EXPECT_TRUE(one.bytes == two.bytes) << "the bytes differ";
}

// Both ways, both directions: the image and the PCM data, every call.
void expect_as_on_one_thread(const Bytes& pcm, const tolvo_settings& s, unsigned flags, bool known, Pieces p) {
    const unsigned stats = TOLVO_FLAG_STATISTICS;
    const Trace one = encode(pcm, s, flags | stats, known, p);
    const Trace two = encode(pcm, s, flags | stats | TOLVO_FLAG_TWO_THREADS, known, p);
    ASSERT_NO_FATAL_FAILURE(expect_same(one, two));
    ASSERT_EQ(one.calls.back().status, TOLVO_END);
    const Trace back_one = decode(one.bytes, stats, p);
    const Trace back_two = decode(one.bytes, stats | TOLVO_FLAG_TWO_THREADS, p);
    ASSERT_NO_FATAL_FAILURE(expect_same(back_one, back_two));
    EXPECT_EQ(back_one.calls.back().status, TOLVO_END);
    EXPECT_TRUE(back_one.bytes == pcm) << "the PCM data is not restored";
}

Bytes recording_pcm(const std::filesystem::path& file) {
    const Bytes wav = wavgen::read_file(file.string());
    return Bytes(wav.begin() + 44, wav.end());
}

Bytes image_of(const Bytes& pcm, const tolvo_settings& s) {
    Bytes tvo(pcm.size() + 4096);
    size_t written = 0;
    tolvo_status st = tolvo_compress(tvo.data(), tvo.size(), &written, pcm.data(), pcm.size(), &s);
    if (st == TOLVO_ERROR_OUTPUT_TOO_SMALL) {
        tvo.resize(written);
        st = tolvo_compress(tvo.data(), tvo.size(), &written, pcm.data(), pcm.size(), &s);
    }
    EXPECT_EQ(st, TOLVO_OK);
    tvo.resize(written);
    return tvo;
}

// ---- round trips -----------------------------------------------------------------

// Every recording under every setting, whole and in the program's pieces,
// long frames given twice and held.
TEST(TwoThreads, RecordingsCodeAsOnOneThread) {
    const std::vector<std::filesystem::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    for (const std::filesystem::path& file : files) {
        const Bytes pcm = recording_pcm(file);
        for (const cases::Setting& setting : cases::kSettings) {
            for (const unsigned flags : {0u, unsigned{TOLVO_FLAG_REWIND}}) {
                for (const Pieces& p : {kWhole, kPiecesOf64KiB}) {
                    SCOPED_TRACE(file.filename().string() + ", " + setting.name + (flags ? ", rewind, " : ", ") + p.name);
                    expect_as_on_one_thread(pcm, settings_of(setting.options), flags, true, p);
                }
            }
        }
    }
}

// The generated signals (the longest codes, values that do not fit 16
// bits, silence) at lengths on both sides of the blocks the threads hand
// over, in pieces of random sizes, with the length known and unknown.
TEST(TwoThreads, SignalsCodeAsOnOneThread) {
    for (const cases::Signal& signal : cases::kSignals) {
        for (const size_t pairs : {size_t{1}, size_t{8193}, size_t{40001}}) {
            Bytes pcm = wavgen::pcm_bytes(signal.make(pairs));
            pcm.resize(pcm.size() - (pairs > 1 ? 1 : 0));
            for (const cases::Setting& setting : cases::kSettings) {
                for (const bool known : {true, false}) {
                    SCOPED_TRACE(std::string(signal.name) + ", " + std::to_string(pcm.size()) + " bytes, " +
                                 setting.name + (known ? "" : ", length unknown"));
                    expect_as_on_one_thread(pcm, settings_of(setting.options), known ? TOLVO_FLAG_REWIND : 0, known,
                                            kRandomPieces);
                }
            }
        }
    }
}

// All the input in one call and the output in pieces, so that the codes
// come out over many calls while the prediction could run far ahead of
// them: with short frames, many more units than the encoder keeps records of.
TEST(TwoThreads, WholeInputSmallOutputCodesAsOnOneThread) {
    const std::vector<std::filesystem::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    Bytes pcm;
    for (const std::filesystem::path& file : files) {
        const Bytes more = recording_pcm(file);
        pcm.insert(pcm.end(), more.begin(), more.end());
    }
    constexpr Pieces kWholeIn{size_t{1} << 30, 65536, "whole in, 64 KiB out"};
    for (const char* setting : {"fr64", "defaults", "fr100000"}) {
        for (const unsigned flags : {0u, unsigned{TOLVO_FLAG_REWIND}}) {
            SCOPED_TRACE(std::string(setting) + (flags ? ", rewind" : ""));
            expect_as_on_one_thread(pcm, settings_of(cases::setting(setting).options), flags, true, kWholeIn);
        }
    }
}

// Input and output a byte at a time, and long frames given twice in pieces
// of random sizes, on a recording's opening.
TEST(TwoThreads, SmallPiecesAndLongFramesCodeAsOnOneThread) {
    const std::vector<std::filesystem::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    Bytes pcm = recording_pcm(files.front());
    pcm.resize(std::min<size_t>(pcm.size(), 150001));
    struct Case {
        const char* setting;
        unsigned flags;
        bool known;
        Pieces pieces;
    };
    const Case kCases[] = {
        {"defaults", 0, true, kBytes},
        {"fr1001", 0, false, kBytes},
        {"fr100000", TOLVO_FLAG_REWIND, true, kRandomPieces},
        {"fr100000", 0, true, kRandomPieces},
        {"fr20000 pr1", TOLVO_FLAG_REWIND, true, kBytes},
        {"fr100000 pr2", 0, false, kRandomPieces},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.setting) + ", " + c.pieces.name + (c.known ? "" : ", length unknown") +
                     (c.flags ? ", rewind" : ""));
        expect_as_on_one_thread(pcm, settings_of(cases::setting(c.setting).options), c.flags, c.known, c.pieces);
    }
}

// ---- damaged streams and input ------------------------------------------------------

// Streams cut short at many places and with single bits turned over (corrupt
// codes, values out of the 16-bit range, other samples, streams that end
// early): the same failures, after the same PCM data.
TEST(TwoThreads, DamagedStreamsFailAsOnOneThread) {
    const std::vector<std::filesystem::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    const Bytes pcm = recording_pcm(files.back());
    const Bytes tvo = image_of(pcm, settings_of(cases::setting("defaults").options));
    std::vector<std::pair<std::string, Bytes>> damaged;
    for (size_t keep = 0; keep < tvo.size(); keep += keep < 64 ? 7 : tvo.size() / 23)
        damaged.emplace_back("cut to " + std::to_string(keep), Bytes(tvo.begin(), tvo.begin() + static_cast<long>(keep)));
    damaged.emplace_back("cut before the closing word", Bytes(tvo.begin(), tvo.end() - 4));
    for (size_t at = 25; at < tvo.size(); at += tvo.size() / 17) {
        for (const int bit : {0, 6}) {
            Bytes b = tvo;
            b[at] ^= static_cast<uint8_t>(1 << bit);
            damaged.emplace_back("bit " + std::to_string(bit) + " of byte " + std::to_string(at), b);
        }
    }
    // Runs of zero words: a unary code longer than any magnitude.
    Bytes zeros = tvo;
    std::fill(zeros.begin() + 3000, zeros.begin() + 3400, uint8_t{0});
    damaged.emplace_back("zeros from byte 3000", zeros);
    size_t failed = 0;
    for (const auto& [name, bytes] : damaged) {
        for (const Pieces& p : {kWhole, kPiecesOf64KiB, kRandomPieces}) {
            SCOPED_TRACE(name + ", " + p.name);
            const Trace one = decode(bytes, TOLVO_FLAG_STATISTICS, p);
            const Trace two = decode(bytes, TOLVO_FLAG_STATISTICS | TOLVO_FLAG_TWO_THREADS, p);
            expect_same(one, two);
            failed += TOLVO_IS_ERROR(one.calls.back().status);
        }
    }
    // The damage is of the kinds the decoder finds, most of the time.
    EXPECT_GT(failed, damaged.size());
}

// PCM data that ends before its length, with short and long frames.
TEST(TwoThreads, ShortDataFailsAsOnOneThread) {
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(60000, 4));
    for (const char* setting : {"defaults", "fr100000", "fr20000 pr1"}) {
        for (const size_t present : {size_t{0}, size_t{4099}, pcm.size() / 2, pcm.size() - 3}) {
            SCOPED_TRACE(std::string(setting) + ", " + std::to_string(present) + " bytes of " +
                         std::to_string(pcm.size()));
            const Bytes given(pcm.begin(), pcm.begin() + static_cast<long>(present));
            const tolvo_settings s = settings_of(cases::setting(setting).options);
            for (const Pieces& p : {kPiecesOf64KiB, kRandomPieces}) {
                tolvo_encoder* e[2] = {tolvo_encoder_create(), tolvo_encoder_create()};
                Trace runs[2];
                for (int t = 0; t < 2; ++t) {
                    ASSERT_EQ(tolvo_encoder_begin(e[t], &s, pcm.size(), TOLVO_FLAG_REWIND | (t ? TOLVO_FLAG_TWO_THREADS : 0)),
                              TOLVO_OK);
                    tolvo_encoder* enc = e[t];
                    runs[t] = drive(
                        given, p,
                        [enc](tolvo_out_buffer* out, tolvo_in_buffer* in, bool end) {
                            return tolvo_encoder_compress(enc, out, in, end);
                        },
                        [enc](tolvo_statistics* st) { tolvo_encoder_statistics(enc, st); });
                    tolvo_encoder_free(e[t]);
                }
                expect_same(runs[0], runs[1]);
                EXPECT_EQ(runs[1].calls.back().status, TOLVO_ERROR_TRUNCATED);
            }
        }
    }
}

// ---- the thread's life -------------------------------------------------------------

// Objects begun again in the middle of a stream, on one thread and two by
// turns, and freed while their thread waits for input: each stream codes
// as if it were the object's first.
TEST(TwoThreads, BeginAgainMidStreamAndFree) {
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(120000, 6));
    const Bytes tvo = image_of(pcm, settings_of({}));
    tolvo_encoder* e = tolvo_encoder_create();
    tolvo_decoder* d = tolvo_decoder_create();
    Bytes room(1 << 16);
    for (int round = 0; round < 6; ++round) {
        const unsigned flags = round % 3 == 2 ? 0 : TOLVO_FLAG_TWO_THREADS;
        SCOPED_TRACE("round " + std::to_string(round));
        // A part of a stream, left where it stands.
        ASSERT_EQ(tolvo_encoder_begin(e, nullptr, pcm.size(), flags), TOLVO_OK);
        tolvo_in_buffer in{pcm.data(), pcm.size() / (2 + round), 0};
        tolvo_out_buffer out{room.data(), room.size(), 0};
        const tolvo_status est = tolvo_encoder_compress(e, &out, &in, 0);
        EXPECT_TRUE(est == TOLVO_NEED_INPUT || est == TOLVO_NEED_OUTPUT) << est;
        ASSERT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
        tolvo_in_buffer tin{tvo.data(), tvo.size() / (2 + round), 0};
        out = {room.data(), room.size(), 0};
        const tolvo_status dst = tolvo_decoder_decompress(d, &out, &tin, 0);
        EXPECT_TRUE(dst == TOLVO_NEED_INPUT || dst == TOLVO_NEED_OUTPUT) << dst;
        // Then a whole one on the same objects.
        ASSERT_EQ(tolvo_encoder_begin(e, nullptr, pcm.size(), flags), TOLVO_OK);
        Bytes image(pcm.size() + 4096);
        in = {pcm.data(), pcm.size(), 0};
        out = {image.data(), image.size(), 0};
        ASSERT_EQ(tolvo_encoder_compress(e, &out, &in, 1), TOLVO_END);
        image.resize(out.pos);
        EXPECT_TRUE(image == tvo);
        ASSERT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
        Bytes back(pcm.size());
        tin = {tvo.data(), tvo.size(), 0};
        out = {back.data(), back.size(), 0};
        ASSERT_EQ(tolvo_decoder_decompress(d, &out, &tin, 1), TOLVO_END);
        EXPECT_TRUE(back == pcm);
    }
    // Freed mid-stream, the second thread waiting for input.
    ASSERT_EQ(tolvo_encoder_begin(e, nullptr, pcm.size(), TOLVO_FLAG_TWO_THREADS), TOLVO_OK);
    tolvo_in_buffer in{pcm.data(), 100000, 0};
    tolvo_out_buffer out{room.data(), room.size(), 0};
    tolvo_encoder_compress(e, &out, &in, 0);
    tolvo_encoder_free(e);
    ASSERT_EQ(tolvo_decoder_begin(d, TOLVO_FLAG_TWO_THREADS), TOLVO_OK);
    tolvo_in_buffer tin{tvo.data(), 100000, 0};
    out = {room.data(), room.size(), 0};
    tolvo_decoder_decompress(d, &out, &tin, 0);
    tolvo_decoder_free(d);
}

// Given all of it with the end, the decoder takes the image to its closing
// word and leaves what follows in `in`, on one thread and two.
TEST(TwoThreads, BytesAfterTheImageAreLeftInTheInput) {
    const Bytes pcm = wavgen::pcm_bytes(wavgen::music(30000, 8));
    const Bytes tvo = image_of(pcm, settings_of({}));
    Bytes followed = tvo;
    followed.insert(followed.end(), 5000, uint8_t{0xA5});
    for (const unsigned flags : {0u, unsigned{TOLVO_FLAG_TWO_THREADS}}) {
        SCOPED_TRACE(flags);
        tolvo_decoder* d = tolvo_decoder_create();
        ASSERT_EQ(tolvo_decoder_begin(d, flags), TOLVO_OK);
        Bytes back(pcm.size());
        tolvo_out_buffer out{back.data(), back.size(), 0};
        tolvo_in_buffer in{followed.data(), followed.size(), 0};
        EXPECT_EQ(tolvo_decoder_decompress(d, &out, &in, 1), TOLVO_END);
        EXPECT_EQ(in.pos, tvo.size());
        EXPECT_TRUE(back == pcm);
        tolvo_decoder_free(d);
    }
}

}  // namespace
