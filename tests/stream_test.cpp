// The bit packer and reader, the Rice coder and its K rules, and the
// predictors, checked piece by piece against the format's worked examples
// and against the reference model's one-bit-at-a-time writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "codec_error.h"
#include "predictor.h"
#include "reference/one_value.h"
#include "reference/ref_codec.h"
#include "rice.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

// A packer whose stream bytes are returned once the stream is closed; its
// word buffer starts at `words` and grows as it fills.
struct Packer {
    BitWriter w;
    KState k;
    KTables tables{};
    Statistics stats;

    explicit Packer(uint32_t words, Encoder encoder = Encoder::dual_k, int32_t k_history = 32) {
        w.storage.resize(words);
        use_storage(&w);
        reset_K(&k, &tables, encoder, k_history);
    }

    std::vector<uint8_t> close() {
        cleanup_bits(&w);
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < w.word_count; ++i)
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(w.words[i] >> (8 * b)));
        return bytes;
    }
};

// A reader over stream bytes held in memory, loading `words` at a time; the
// bytes are all the input there is.
struct Reader {
    std::vector<uint8_t> bytes;
    BitReader r;
    KState k;
    KTables tables{};
    DecodeWork* work = new_decode_work();

    Reader(const std::vector<uint8_t>& stream, uint32_t words, Encoder encoder = Encoder::dual_k,
           int32_t k_history = 32)
        : bytes(stream) {
        r.word_buffer.resize(words);
        r.feed.data = bytes.data();
        r.feed.size = bytes.size();
        r.feed.last = true;
        reset_K(&k, &tables, encoder, k_history);
        append_words(&r);
    }
    ~Reader() { delete_decode_work(work); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// The status a coding step gives up with, or TOLVO_OK.
template <typename Step>
tolvo_status status_of(Step step) {
    try {
        step();
    } catch (const CodecError& e) {
        return e.status;
    }
    return TOLVO_OK;
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> v;
    for (int x : values) v.push_back(static_cast<uint8_t>(x));
    return v;
}

TEST(BitPacker, FieldsFillWordsFromTheTopAndTheClosingWordAlwaysFollows) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int>> fields;
        std::vector<uint8_t> stream;
    };
    const Case kCases[] = {
        {"five bits", {{1, 1}, {0, 1}, {5, 3}}, bytes_of({0x00, 0x00, 0x00, 0xA8})},
        {"nothing pushed", {}, bytes_of({0, 0, 0, 0})},
        {"a whole word then the zero closing word", {{0x12345678, 32}},
         bytes_of({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0})},
        {"a field straddling two words", {{0x3FFFFFFF, 30}, {0x16, 5}},  // 1,0 end the word; 1,1,0 open the next
         bytes_of({0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xC0})},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Packer p(4);
        for (auto [value, length] : c.fields) push_bits(&p.w, value, length);
        EXPECT_EQ(p.close(), c.stream);
    }
}

TEST(BitPacker, StraddlingPushLeavesTheRestInTheAccumulator) {
    Packer p(4);
    push_bits(&p.w, 0, 30);
    push_bits(&p.w, 0b10110, 5);
    EXPECT_EQ(p.w.bitCounter, 3);
    EXPECT_EQ(p.w.accumulator, 0b110u << 29);
    EXPECT_EQ(p.w.word_count, 1u);
    EXPECT_EQ(p.w.words[0], 0b10u);
}

// Words go straight into a caller's buffer until it is full, and on in the
// writer's own storage.
TEST(BitPacker, CallersBufferTakesWordsUntilFull) {
    Packer p(4);
    uint32_t buffer[3] = {};
    use_buffer(&p.w, buffer, 3);
    for (uint32_t v = 1; v <= 5; ++v) push_bits(&p.w, v, 32);
    EXPECT_EQ(p.w.filled_words, 3u);
    EXPECT_EQ(buffer[0], 1u);
    EXPECT_EQ(buffer[2], 3u);
    EXPECT_EQ(p.w.words, p.w.storage.data());
    EXPECT_EQ(p.w.word_count, 2u);
    EXPECT_EQ(p.w.words[1], 5u);
}

TEST(BitPacker, RefusesAFieldLongerThanAWordOrEmpty) {
    Packer p(4);
    EXPECT_EQ(status_of([&] { push_bits(&p.w, 0, 33); }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(status_of([&] { push_bits(&p.w, 0, 0); }), TOLVO_ERROR_PARAMETER);
    EXPECT_EQ(p.w.bitCounter, 0);
    EXPECT_EQ(p.w.word_count, 0u);
}

// Random fields of 1 to 32 bits for every buffer size from 1 to 8 words:
// the packed bytes equal the reference packer's, and the reader returns
// every field, across word and buffer boundaries.
TEST(BitStream, RandomFieldsRoundTripForEveryBufferSize) {
    std::mt19937 rng(12345);
    for (uint32_t words = 1; words <= 8; ++words) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE("W " + std::to_string(words) + " trial " + std::to_string(trial));
            std::vector<std::pair<uint32_t, int>> fields;
            std::string bits;
            const int count = static_cast<int>(rng() % 200);
            for (int i = 0; i < count; ++i) {
                const int length = 1 + static_cast<int>(rng() % 32);
                const uint32_t value = length == 32 ? rng() : rng() & ((1u << length) - 1);
                fields.push_back({value, length});
                for (int b = length - 1; b >= 0; --b) bits += (value >> b & 1) ? '1' : '0';
            }
            Packer p(words);
            for (auto [value, length] : fields) push_bits(&p.w, value, length);
            const std::vector<uint8_t> stream = p.close();
            ASSERT_EQ(stream, ref::pack_bits(bits));

            Reader r(stream, words);
            for (auto [value, length] : fields) {
                if (length == 32) {
                    // bit_suck reads up to 31 bits; split the field.
                    const uint32_t high = bit_suck(&r.r, 16);
                    ASSERT_EQ(high << 16 | bit_suck(&r.r, 16), value);
                } else {
                    ASSERT_EQ(bit_suck(&r.r, length), value);
                }
            }
        }
    }
}

TEST(BitReader, ReadingPastTheLastWordIsAnError) {
    // One word of stream: taking its last bit loads more at once and finds
    // nothing.
    Reader r(bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), 1);
    EXPECT_EQ(bit_suck(&r.r, 31), 0x7FFFFFFFu);
    EXPECT_EQ(status_of([&] { bit_suck(&r.r, 1); }), TOLVO_ERROR_TRUNCATED);
}

// With more input to come, a reader that used up its words waits for it,
// keeping the words from where its step began; with the input there, the
// step reads again from its start and on into the new word.
TEST(BitReader, UsedUpWordsWaitForInputThatMayStillCome) {
    const std::vector<uint8_t> stream = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
    Reader r(std::vector<uint8_t>(stream.begin(), stream.begin() + 6), 4);
    r.r.feed.last = false;
    r.r.keep = true;
    r.r.keep_from = 0;
    EXPECT_EQ(bit_suck(&r.r, 31), 0x7FFFFFFFu);
    EXPECT_THROW(bit_suck(&r.r, 1), NeedInput);
    // The two bytes of the second word that did arrive wait beside the words.
    EXPECT_EQ(r.r.feed.partial_bytes, 2);
    r.r.read_index = r.r.keep_from;
    r.r.read_bit_count = 0;
    r.r.feed.data = stream.data() + 6;
    r.r.feed.size = 2;
    r.r.feed.pos = 0;
    r.r.feed.last = true;
    EXPECT_EQ(bit_suck(&r.r, 31), 0x7FFFFFFFu);
    EXPECT_EQ(bit_suck(&r.r, 2), 0b11u);
    // Taking the stream's last bit looks for the word after it.
    EXPECT_EQ(bit_suck(&r.r, 30), 0u);
    EXPECT_EQ(status_of([&] { bit_suck(&r.r, 1); }), TOLVO_ERROR_TRUNCATED);
}

TEST(RiceCode, SingleCodesMatchTheWorkedExamples) {
    struct Case {
        int32_t residual;
        int k;
        const char* bits;
    };
    const Case kCases[] = {
        {0, 8, "1" "1" "00000000"},
        {1, 0, "1" "01"},
        {-1, 0, "0" "01"},
        {2, 0, "1" "001"},
        {-13, 3, "0" "01" "101"},
        {524280, 18, "1" "01" "111111111111111000"},
        {-40, 0, "0" "0000000000000000000000000000000000000000" "1"},  // longer than a word
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.residual) + " with K " + std::to_string(c.k));
        ASSERT_EQ(ref::rice_code_bits(c.residual, c.k), c.bits);
        Packer p(2);
        p.k.mid[0] = c.k;  // encoder 2: channel 0 uses this K
        ref::rice_encode(&p.w, &p.k, &p.tables, nullptr, c.residual, 0);
        const std::vector<uint8_t> stream = p.close();
        EXPECT_EQ(stream, ref::pack_bits(c.bits));

        Reader r(stream, 2);
        r.k.mid[0] = c.k;
        int32_t decoded = 0;
        ref::rice_decode(&r.r, &r.k, &r.tables, nullptr, &decoded, 0);
        EXPECT_EQ(decoded, c.residual);
    }
}

TEST(RiceCode, TwoPairFileOfEncoderTwo) {
    // Samples (-5, 3), (0, 0) with order 0 and no stereo transform give the
    // residuals (5, -3), (0, 0): 34 bits, the last two in the closing word.
    const std::vector<int16_t> samples = {-5, 3, 0, 0};
    const harness::Result tvo =
        harness::compress_wav(wavgen::canonical_wav(wavgen::pcm_bytes(samples)), {2, 1, 32, 1024, 0});
    ASSERT_TRUE(tvo.ok) << tvo.error;
    const std::vector<uint8_t> stream(tvo.bytes.begin() + 24, tvo.bytes.end());
    EXPECT_EQ(stream, bytes_of({0x18, 0x3C, 0x50, 0xC1, 0x00, 0x00, 0x00, 0x00}));
}

// Residual pairs coded one by one: the K each was coded with, and the K
// state afterwards, under every encoder.
TEST(KEstimation, SequencesOfTheThreeEncoders) {
    struct Case {
        const char* name;
        Encoder encoder;
        int32_t k_history;
        std::vector<std::pair<int32_t, int32_t>> residuals;
        std::vector<std::pair<int, int>> ks_used;
    };
    const Case kCases[] = {
        {"encoder 3, history 2", Encoder::dual_k_window, 2, {{5, -3}, {0, 0}, {100, -100}, {0, 0}},
         {{8, 8}, {5, 5}, {1, 1}, {3, 3}}},
        {"encoder 2", Encoder::dual_k, 32, {{5, -3}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
         {{8, 8}, {5, 5}, {3, 3}, {2, 2}, {1, 1}}},
        // One K for both channels: the ave residual uses what mid left.
        {"encoder 1", Encoder::single_k, 32, {{5, -3}, {0, 0}, {0, 0}}, {{8, 5}, {3, 2}, {1, 1}}},
        {"encoder 3, history 1", Encoder::dual_k_window, 1, {{1000, 3}, {0, 70000}, {0, 0}},
         {{8, 8}, {9, 1}, {0, 16}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Packer p(64, c.encoder, c.k_history);
        for (size_t i = 0; i < c.residuals.size(); ++i) {
            EXPECT_EQ(get_K(&p.k, &p.tables, 0), c.ks_used[i].first) << "pair " << i;
            ref::rice_encode(&p.w, &p.k, &p.tables, &p.stats, c.residuals[i].first, 0);
            EXPECT_EQ(get_K(&p.k, &p.tables, 1), c.ks_used[i].second) << "pair " << i;
            ref::rice_encode(&p.w, &p.k, &p.tables, &p.stats, c.residuals[i].second, 1);
            if (c.encoder == Encoder::dual_k_window) {
                EXPECT_EQ(get_K(&p.k, &p.tables, 0), ref::block_ave_K(p.k.mid, c.k_history));
                EXPECT_EQ(get_K(&p.k, &p.tables, 1), ref::block_ave_K(p.k.ave, c.k_history));
            }
        }
        // The block coder gives the same stream and statistics as the coder
        // of one residual.
        std::vector<int32_t> mid, ave;
        for (auto [m, a] : c.residuals) mid.push_back(m), ave.push_back(a);
        Packer q(64, c.encoder, c.k_history);
        rice_encode_pairs(&q.w, &q.k, &q.tables, &q.stats, mid.data(), ave.data(), static_cast<uint32_t>(mid.size()));
        EXPECT_EQ(q.close(), p.close());
        EXPECT_EQ(q.stats.k_low_mid, p.stats.k_low_mid);
        EXPECT_EQ(q.stats.k_high_ave, p.stats.k_high_ave);
        EXPECT_EQ(q.stats.k_sum_mid, p.stats.k_sum_mid);
        EXPECT_EQ(q.stats.k_count_ave, p.stats.k_count_ave);
    }
}

TEST(KEstimation, NewKOfMagnitudes) {
    struct Case {
        uint32_t magnitude;
        int k;
    };
    const Case kCases[] = {{0, 0},      {1, 0},      {2, 0},      {3, 1},      {4, 1},
                           {5, 2},      {8, 2},      {9, 3},      {16, 3},     {17, 4},
                           {32000, 14}, {32001, 14}, {32768, 14}, {32769, 15}, {65536, 15},
                           {524280, 18}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.magnitude);
        EXPECT_EQ(new_k(c.magnitude), c.k);
        EXPECT_EQ(ref::calc_newK(c.magnitude), c.k);
        EXPECT_EQ(static_cast<int>(ref::new_k(c.magnitude)), c.k);
    }
}

TEST(KEstimation, ZeroRunsFloorAtOneForHalvingAndZeroForTheWindow) {
    for (Encoder encoder : {Encoder::single_k, Encoder::dual_k, Encoder::dual_k_window}) {
        SCOPED_TRACE(static_cast<int>(encoder));
        KState ks;
        KTables kt{};
        reset_K(&ks, &kt, encoder, 4);
        for (int i = 0; i < 20; ++i) {
            ref::update_K(&ks, &kt, 0, 0);
            ref::update_K(&ks, &kt, 0, 1);
        }
        const int floor = encoder == Encoder::dual_k_window ? 0 : 1;
        EXPECT_EQ(get_K(&ks, &kt, 0), floor);
        EXPECT_EQ(get_K(&ks, &kt, 1), floor);
    }
}

// Random residuals up to the largest legal magnitude, coded by the block
// coder and read back by the block decoder (with the processor's fastest
// loops and with the portable ones) and by the one-residual decoder, for
// every encoder and several window sizes (17 and 18 on either side of the
// fast window loops); both sides end with the same K state.
TEST(RiceCode, RandomResidualsRoundTripUnderEveryEncoder) {
    std::mt19937 rng(99);
    for (bool portable : {false, true})
    for (Encoder encoder : {Encoder::single_k, Encoder::dual_k, Encoder::dual_k_window}) {
        for (int32_t k_history : {1, 2, 17, 18, 32, 255, 256}) {
            SCOPED_TRACE("encoder " + std::to_string(static_cast<int>(encoder)) + " history " +
                         std::to_string(k_history) + (portable ? " portable" : ""));
            std::vector<int32_t> mid(3000), ave(3000);
            for (size_t i = 0; i < mid.size(); ++i) {
                // Mostly small, with jumps to the extremes, and loud stretches
                // where K climbs high enough for large magnitudes in short codes.
                const bool loud = (i / 300) % 4 == 3;
                const int32_t scale = rng() % 50 == 0 ? 524280
                                      : loud          ? 40000
                                                      : static_cast<int32_t>(1u << (rng() % 12));
                mid[i] = static_cast<int32_t>(rng() % (2 * scale + 1)) - scale;
                ave[i] = rng() % 97 == 0   ? -524280
                         : rng() % 13 == 0 ? static_cast<int32_t>(rng() % 200001) - 100000
                                           : static_cast<int32_t>(rng() % 601) - 300;
            }
            Packer p(7, encoder, k_history);
            rice_encode_pairs(&p.w, &p.k, &p.tables, nullptr, mid.data(), ave.data(), 3000);
            const KState encoded = p.k;
            const std::vector<uint8_t> stream = p.close();
            const auto same_k = [&](const KState& decoded) {
                return std::equal(decoded.mid, decoded.mid + kHistoryEntries, encoded.mid) &&
                       (encoder == Encoder::single_k ||
                        std::equal(decoded.ave, decoded.ave + kHistoryEntries, encoded.ave)) &&
                       decoded.pos == encoded.pos && decoded.window_sum_mid == encoded.window_sum_mid &&
                       decoded.window_sum_ave == encoded.window_sum_ave;
            };

            // A word buffer of a few words sends most codes down the careful
            // path; a large one keeps the fast loops going.
            for (uint32_t words : {5u, 4096u}) {
                Reader block(stream, words, encoder, k_history);
                set_portable_loops(block.work, portable);
                std::vector<int32_t> mid_back(3000), ave_back(3000);
                rice_decode_pairs(&block.r, &block.k, &block.tables, nullptr, block.work, mid_back.data(),
                                  ave_back.data(), 3000);
                EXPECT_EQ(mid_back, mid) << words << " words";
                EXPECT_EQ(ave_back, ave) << words << " words";
                EXPECT_TRUE(same_k(block.k)) << words << " words";
            }

            Reader single(stream, 3, encoder, k_history);
            for (size_t i = 0; i < mid.size(); ++i) {
                int32_t m = 0, a = 0;
                ref::rice_decode(&single.r, &single.k, &single.tables, nullptr, &m, 0);
                ref::rice_decode(&single.r, &single.k, &single.tables, nullptr, &a, 1);
                ASSERT_EQ(m, mid[i]) << "pair " << i;
                ASSERT_EQ(a, ave[i]) << "pair " << i;
            }
        }
    }
}

TEST(RiceDecode, RejectsStreamsNoEncoderWrites) {
    struct Case {
        const char* name;
        std::string bits;  // stream contents; the reader is asked for one pair
        int k;
        tolvo_status status;
    };
    const std::string zeros(1 << 20, '0');
    const Case kCases[] = {
        {"a zero run longer than any magnitude", "1" + zeros + "1", 0, TOLVO_ERROR_CORRUPT},
        {"a magnitude just above the largest", "1" "01" + std::string(18, '1'), 18, TOLVO_ERROR_CORRUPT},
        {"a stream that ends inside a code", "1" + std::string(40, '0'), 3, TOLVO_ERROR_TRUNCATED},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = ref::pack_bits(c.bits);
        if (c.status == TOLVO_ERROR_TRUNCATED) stream.erase(stream.end() - 4, stream.end());  // no closing word
        for (bool block : {true, false}) {
            Reader r(stream, 16);
            r.k.mid[0] = c.k;
            int32_t mid = 0, ave = 0;
            EXPECT_EQ(status_of([&] {
                          if (block)
                              rice_decode_pairs(&r.r, &r.k, &r.tables, nullptr, r.work, &mid, &ave, 1);
                          else
                              ref::rice_decode(&r.r, &r.k, &r.tables, nullptr, &mid, 0);
                      }),
                      c.status);
        }
    }
}

TEST(Predictor, FrameOrderChoices) {
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        int ave_code, mid_code;
    };
    std::vector<int16_t> ramp, constant, mixed;
    for (int n = 0; n < 64; ++n) {
        ramp.push_back(static_cast<int16_t>(12 * n)), ramp.push_back(static_cast<int16_t>(4 * n));
        constant.push_back(1000), constant.push_back(-7);
        // mid steps up and down (order 0 is best), ave holds still at 1000
        // (order 1 is best).
        mixed.push_back(static_cast<int16_t>(n % 2 ? 1300 : 700)), mixed.push_back(static_cast<int16_t>(n % 2 ? 700 : 1300));
    }
    const Case kCases[] = {
        {"silence", std::vector<int16_t>(128, 0), 1, 1},
        {"constant", constant, 2, 2},
        {"linear ramp", ramp, 3, 3},
        {"channels differ", mixed, 2, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PredictorHistory history;
        // Continue the signal: the history holds its own first values.
        for (int j = 0; j < 4; ++j) {
            const int32_t l = c.samples[2 * (3 - j)], r = c.samples[2 * (3 - j) + 1];
            history.mid[j] = l - r;
            history.ave[j] = r + (l - r) / 2;
        }
        const std::vector<int16_t> frame(c.samples.begin() + 8, c.samples.end());
        int32_t ave_code = 0, mid_code = 0;
        precompute_predictor(&history, frame.data(), static_cast<uint32_t>(frame.size() / 2), &ave_code, &mid_code);
        EXPECT_EQ(ave_code, c.ave_code);
        EXPECT_EQ(mid_code, c.mid_code);
    }
}

TEST(Predictor, PerValueChoiceKeepsTheLowerOrderOnTies) {
    // After 20, 20, 30 orders 1 and 2 both missed the newest value by 10
    // (order 0 by 30, order 3 by 30): order 1 wins and predicts 30, where
    // order 2 would predict 40. The block predictor, and the one-value
    // model the other tests hold it against.
    PredictorHistory one;
    for (int32_t v : {20, 20, 30}) ref::difference_calc(&one, PredictorMode::per_value, v, 0, 0);
    ref::difference_calc(&one, PredictorMode::per_value, 31, 0, 0);
    EXPECT_EQ(one.mid_out, 30 - 31);

    PredictorHistory block;
    const int16_t samples[] = {20, 0, 20, 0, 30, 0, 31, 0};
    int32_t mid[4], ave[4];
    predict_block(&block, {PredictorMode::per_value, 0, 0}, Stereo::none, samples, 4, mid, ave);
    EXPECT_EQ(mid[3], 30 - 31);
}

// Every mode restores any sequence, including the sample extremes and the
// largest differences, through the predictor alone.
TEST(Predictor, EveryModeRestoresExtremes) {
    std::vector<int32_t> mids = {65535, -65535, 65535, -65535, 0, 1, -1, 65535, 65535, -65535};
    std::vector<int32_t> aves = {32767, -32768, -32768, 32767, 0, 0, 12345, -1, 32767, -32768};
    for (uint16_t mode = 1; mode <= 6; ++mode) {
        for (int code = 0; code <= 7; ++code) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " code " + std::to_string(code));
            PredictorHistory enc, dec;
            int32_t largest = 0;
            for (size_t i = 0; i < mids.size(); ++i) {
                if (mode == 6) {
                    ref::frame_difference_calc(&enc, code, code, mids[i], aves[i], 0);
                    ref::frame_difference_calc(&dec, code, code, enc.mid_out, enc.ave_out, 1);
                } else {
                    ref::difference_calc(&enc, static_cast<PredictorMode>(mode), mids[i], aves[i], 0);
                    ref::difference_calc(&dec, static_cast<PredictorMode>(mode), enc.mid_out, enc.ave_out, 1);
                }
                largest = std::max(largest, std::abs(enc.mid_out));
                ASSERT_EQ(dec.mid_out, mids[i]);
                ASSERT_EQ(dec.ave_out, aves[i]);
            }
            EXPECT_LE(largest, static_cast<int32_t>(kMaxMagnitude));
            if (mode == 4 || (mode == 6 && (code == 0 || code >= 4))) {
                EXPECT_EQ(largest, 524280);
            }
            if (mode != 6) break;
        }
    }
}

// restore_block against the value-by-value predictor on runs that end at
// the sample extremes, where one residual off by one pushes a sample just
// outside 16 bits at any place of a run (and where the values past the
// run's end, had it gone on, would leave the range): the block fails
// exactly when a restored sample is outside, and otherwise gives the same
// samples and history. Runs of several lengths, one after another.
TEST(Predictor, RestoreBlockRefusesExactlyTheSamplesOutside16Bits) {
    struct Config {
        PredictorMode mode;
        int mid_order, ave_order;
    };
    std::vector<Config> configs;
    for (uint16_t mode = 1; mode <= 5; ++mode) configs.push_back({static_cast<PredictorMode>(mode), 0, 0});
    for (int m = 0; m < 4; ++m)
        for (int a = 0; a < 4; ++a) configs.push_back({PredictorMode::per_frame, m, a});
    const uint32_t kRuns[] = {1, 3, 4, 5, 8, 9, 16, 21};
    uint32_t total = 0;
    for (uint32_t n : kRuns) total += n;

    // Left rises to 32767 and right falls to -32768 over the last pairs:
    // mid ends at 65535, every channel at an extreme.
    std::vector<int16_t> samples(2 * total);
    for (uint32_t i = 0; i < total; ++i) {
        const uint32_t to_end = total - 1 - i;
        samples[2 * i] = static_cast<int16_t>(32767 - std::min<uint32_t>(to_end * to_end, 60000));
        samples[2 * i + 1] = static_cast<int16_t>(-32768 + std::min<uint32_t>(3 * to_end, 60000));
    }
    for (const Config& c : configs) {
        for (int stereo = 0; stereo <= 1; ++stereo) {
            const BlockOrders orders{c.mode, c.mid_order, c.ave_order};
            const Stereo transform = stereo ? Stereo::mid_ave : Stereo::none;
            std::vector<int32_t> mid(total), ave(total);
            PredictorHistory enc;
            predict_block(&enc, orders, transform, samples.data(), total, mid.data(), ave.data());
            // No change, then each residual of each channel one up and one down.
            for (uint32_t place = 0; place <= 4 * total; ++place) {
                SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " orders " + std::to_string(c.mid_order) +
                             std::to_string(c.ave_order) + " stereo " + std::to_string(stereo) + " place " +
                             std::to_string(place));
                std::vector<int32_t> m = mid, a = ave;
                if (place > 0) {
                    const uint32_t i = (place - 1) / 4;
                    std::vector<int32_t>& ch = (place - 1) % 2 ? a : m;
                    ch[i] += (place - 1) % 4 < 2 ? 1 : -1;
                }
                PredictorHistory fast, slow;
                std::vector<int16_t> out(2 * total);
                uint32_t done = 0;
                for (uint32_t n : kRuns) {
                    // The value-by-value restore of the same run.
                    bool inside = true;
                    std::vector<int16_t> expect(2 * n);
                    for (uint32_t i = done; i < done + n; ++i) {
                        if (c.mode == PredictorMode::per_frame)
                            ref::frame_difference_calc(&slow, c.ave_order + 1, c.mid_order + 1, m[i], a[i], 1);
                        else
                            ref::difference_calc(&slow, c.mode, m[i], a[i], 1);
                        int64_t l = slow.mid_out, r = slow.ave_out;
                        if (stereo) {
                            r = slow.ave_out - slow.mid_out / 2;
                            l = slow.mid_out + r;
                        }
                        inside &= l >= -32768 && l <= 32767 && r >= -32768 && r <= 32767;
                        expect[2 * (i - done)] = static_cast<int16_t>(l);
                        expect[2 * (i - done) + 1] = static_cast<int16_t>(r);
                    }
                    const bool ok = restore_block(&fast, orders, transform, m.data() + done, a.data() + done, n,
                                                  out.data() + 2 * done);
                    ASSERT_EQ(ok, inside) << "run of " << n << " at " << done;
                    if (!ok) break;
                    ASSERT_EQ(std::vector<int16_t>(out.begin() + 2 * done, out.begin() + 2 * (done + n)), expect);
                    for (int j = 0; j < 4; ++j) {
                        ASSERT_EQ(fast.mid[j], slow.mid[j]);
                        ASSERT_EQ(fast.ave[j], slow.ave[j]);
                    }
                    ASSERT_EQ(fast.mid_out, slow.mid_out);
                    ASSERT_EQ(fast.ave_out, slow.ave_out);
                    done += n;
                }
                if (place == 0) {
                    ASSERT_EQ(done, total);
                    EXPECT_EQ(out, samples);
                }
            }
        }
    }
}

TEST(PredictionStats, LowIsTheSmallestResidualNotZero) {
    Statistics ps;
    collect_prediction_stats(&ps, 5, -2);
    collect_prediction_stats(&ps, 3, -9);
    EXPECT_EQ(ps.pd_low_mid, 3);
    EXPECT_EQ(ps.pd_high_mid, 5);
    EXPECT_EQ(ps.pd_low_ave, -9);
    EXPECT_EQ(ps.pd_high_ave, -2);
    EXPECT_DOUBLE_EQ(ps.pd_sum_ave / ps.pd_count_ave, 5.5);
}

}  // namespace
