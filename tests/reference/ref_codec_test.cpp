// Self-test of the reference model of the tolvo format. The expected bits and
// bytes below are worked out by hand from the format rules, not produced by
// the model.

#include "ref_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<int, int>>;

// Returning std::string lets the expected codes use +. Adjacent literals such as "11" "000" are
// joined by the compiler before any + is applied, but two bare literals cannot be added.
std::string zeros(size_t n) { return std::string(n, '0'); }

// Yields an empty string when times is zero or negative.
std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += s;
    }
    return out;
}

// Interleaved little-endian int16 L, R, ...
Bytes pcm_of(const Pairs& pairs) {
    Bytes out;
    for (const auto& [l, r] : pairs) {
        for (int v : {l, r}) {
            // The cast through int16_t gives the two's complement bits: -5 becomes 0xFFFB and is
            // stored as FB FF. A value outside -32768..32767 would wrap silently, so callers must
            // keep to the 16-bit range.
            uint16_t raw = static_cast<uint16_t>(static_cast<int16_t>(v));
            out.push_back(static_cast<uint8_t>(raw & 0xFF));
            out.push_back(static_cast<uint8_t>(raw >> 8));
        }
    }
    return out;
}

// There is no bounds check: at + 1 must lie inside b. The result is widened to 32 bits so that
// u32_at can shift it left by 16 without losing bits.
uint32_t u16_at(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8);
}

uint32_t u32_at(const Bytes& b, size_t at) { return u16_at(b, at) | (u16_at(b, at + 2) << 16); }

// Every bit of the words after the header, in stream order (closing word
// included).
std::string stream_bits(const Bytes& tvo) {
    std::string bits;
    // A trailing group of fewer than four bytes is left out, so the result has a whole number of
    // 32-bit words. The bytes 18 3C 50 C1 form the word 0xC1503C18 and give bits starting
    // 11000001.
    for (size_t at = 24; at + 4 <= tvo.size(); at += 4) {
        uint32_t word = u32_at(tvo, at);
        for (int b = 31; b >= 0; --b) {
            bits.push_back(((word >> b) & 1u) != 0 ? '1' : '0');
        }
    }
    return bits;
}

// The defaults describe the two-pair encoder 2 example: 8 data bytes, order 0, no transform. Tests
// alter single fields of it, valid or not, and header_of writes them out unchecked.
struct HeaderFields {
    // Must stay four characters long, as any other length would shift all the fields after it.
    std::string magic = "TLVO";
    uint16_t header_version = 1;
    uint16_t encoder = 2;
    uint16_t predictor = 1;
    uint16_t k_history_size = 32;
    // Counts PCM bytes, four to a pair. Nothing ties it to the bits given to tvo_of, which lets a
    // test announce more or fewer pairs than the stream holds.
    uint32_t data_length = 8;
    uint32_t frame_size = 64;
    uint16_t use_stereo = 0;
    uint16_t reserved = 0;
};

void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// Writing the low half first makes the whole value little-endian, the order u32_at reads back.
void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The order of these writes is the file layout: 4 bytes of magic, four 16-bit fields, two 32-bit
// fields and two more 16-bit fields, 24 bytes in all. stream_bits relies on that size.
Bytes header_of(const HeaderFields& h) {
    Bytes out(h.magic.begin(), h.magic.end());
    put16(out, h.header_version);
    put16(out, h.encoder);
    put16(out, h.predictor);
    put16(out, h.k_history_size);
    put32(out, h.data_length);
    put32(out, h.frame_size);
    put16(out, h.use_stereo);
    put16(out, h.reserved);
    return out;
}

// pack_bits adds the closing word itself, so bits must hold just the codes. The 34 bits of the
// example become two words and the file is 32 bytes long.
Bytes tvo_of(const HeaderFields& h, const std::string& bits) {
    Bytes out = header_of(h);
    Bytes words = ref::pack_bits(bits);
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

// The residuals (5, -3), (0, 0) under encoder 2, K 8/8 then 5/5.
const std::string kEncoder2ExampleBits = "11" "00000101" "01" "00000011" "11" "00000" "11" "00000";

// ---------------------------------------------------------------------------
// Residual level

TEST(RefNewK, SampleMagnitudes) {
    // Several cases sit on both sides of a step, which falls just after a power of two: 8 gives
    // floor(log2(7)) = 2 and 9 gives floor(log2(8)) = 3. The last, 524280, is 8 * 65535, the
    // largest order 3 residual that a mid value within -65535..65535 can produce.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},      {1, 0},      {2, 0},       {3, 1},       {4, 1},      {5, 2},
        {8, 2},      {9, 3},      {16, 3},      {17, 4},      {32000, 14}, {32001, 14},
        {32768, 14}, {32769, 15}, {65536, 15},  {65537, 16},  {524280, 18},
    };
    for (const auto& [m, k] : cases) {
        EXPECT_EQ(ref::new_k(m), k) << "magnitude " << m;
    }
}

TEST(RefRiceCode, SignUnaryLowBits) {
    struct Case {
        int32_t residual;
        int k;
        std::string bits;
    };
    // The sign bit is 1 for zero and positive residuals. The quotient is that many zeros ended by
    // a 1, and the K low bits follow. For -13 with K 3: sign 0, 13 >> 3 = 1 gives "01", and 13 & 7
    // = 5 gives "101". With K 0 there are no low bits, so 2 is "1" then "001".
    const Case cases[] = {
        {0, 8, "1" "1" "00000000"},
        {1, 0, "1" "01"},
        {-1, 0, "0" "01"},
        {2, 0, "1" "001"},
        {-13, 3, "0" "01" "101"},
        {524280, 18, "1" "01" "111111111111111000"},
        {5, 8, "1" "1" "00000101"},
        {-100, 1, "0" + zeros(50) + "1" + "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ref::rice_code_bits(c.residual, c.k), c.bits)
            << "residual " << c.residual << " K " << c.k;
    }
}

TEST(RefPackBits, WordsFillFromTheTopAndStoreLowByteFirst) {
    struct Case {
        const char* name;
        std::string bits;
        Bytes bytes;
    };
    // The first case puts 10101 at the top of the word, making 0xA8000000, so the byte holding the
    // bits is stored last. The last two cases sit at the word boundary: 32 bits still need a
    // separate closing word, while bit 33 is the first one inside it.
    const Case cases[] = {
        {"fields 1, 0, 5 (3 bits)", "1" "0" "101", {0x00, 0x00, 0x00, 0xA8}},
        {"empty stream is one zero word", "", {0x00, 0x00, 0x00, 0x00}},
        {"a whole word is followed by a zero closing word", "1" + zeros(30) + "1",
         {0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"bit 33 opens the closing word", std::string(33, '1'),
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ref::pack_bits(c.bits), c.bytes) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Encoder

TEST(RefEncode, Encoder2ExampleFileIsByteExact) {
    // Samples (-5, 3), (0, 0) with order 0 and no transform give the
    // residuals (5, -3), (0, 0): 34 bits, so the last two (both 0) sit in the
    // closing word.
    ref::Settings s{.encoder = 2, .predictor_mode = 1, .use_stereo = false};
    // The first 32 bits make the word 0xC1503C18, stored from its low byte up. The frame size is
    // 64 although the settings leave it at 1024, because it is lowered to the 8 data bytes and
    // then raised to the minimum.
    const Bytes expected = {
        'T',  'L',  'V',  'O',          // magic
        0x01, 0x00,                     // header version
        0x02, 0x00,                     // encoder
        0x01, 0x00,                     // predictor mode
        0x20, 0x00,                     // K history size 32
        0x08, 0x00, 0x00, 0x00,         // data length
        0x40, 0x00, 0x00, 0x00,         // frame size 64
        0x00, 0x00,                     // no stereo transform
        0x00, 0x00,                     // reserved
        0x18, 0x3C, 0x50, 0xC1,         // first word
        0x00, 0x00, 0x00, 0x00,         // closing word
    };
    EXPECT_EQ(ref::encode(pcm_of({{-5, 3}, {0, 0}}), s), expected);
}

TEST(RefEncode, StreamBitsOfWorkedExamples) {
    struct Case {
        const char* name;
        ref::Settings settings;
        Bytes pcm;
        std::string bits;  // without the closing word's zero fill
    };
    // The fields not named keep the defaults of ref::Settings, so the history size is 32 and the
    // requested frame size 1024.
    const ref::Settings ns_order0_enc2{.encoder = 2, .predictor_mode = 1, .use_stereo = false};
    // A zero residual at the starting K of 8: sign 1, an empty quotient closed by 1, then eight
    // low bits. It opens the channels in the silent cases below.
    const std::string silent_k8 = "11" + zeros(8);
    // The K values listed for encoders 1 and 2 agree with K = (K + new_k(magnitude) + 1) / 2. From
    // 8, residual 5 gives (8 + 2 + 1) / 2 = 5; over silence 8 goes to 4, 2 and 1, then stays there
    // since (1 + 0 + 1) / 2 = 1. With a history of 1, encoder 3 takes the last estimate alone and
    // so reaches 0. In the last case 64 values are 32 pairs, so 64 pairs fill two frames, and K
    // stays at 0 across the frame border instead of returning to 8.
    const Case cases[] = {
        {"encoder 2, dual K", ns_order0_enc2, pcm_of({{-5, 3}, {0, 0}}), kEncoder2ExampleBits},
        {"encoder 1, one K shared by mid then ave",
         {.encoder = 1, .predictor_mode = 1, .use_stereo = false},
         pcm_of({{-5, 3}, {0, 0}}),
         // K 8, 5 (after mid), 3, 2
         "11" "00000101" "01" "00011" "11" "000" "11" "00"},
        {"encoder 3 with a history of 2",
         {.encoder = 3, .predictor_mode = 1, .k_history_size = 2, .use_stereo = false},
         pcm_of({{-5, 3}, {0, 0}, {-100, 100}, {0, 0}}),
         // K 8/8, 5/5, 1/1, then 3/3
         "11" "00000101" "01" "00000011"
         "11" "00000" "11" "00000"
         "1" + zeros(50) + "1" "0" + "0" + zeros(50) + "1" "0" +
         "11" "000" "11" "000"},
        {"encoder 2 holds K at 1 over silence",
         {.encoder = 2, .predictor_mode = 1},
         pcm_of(Pairs(6, {0, 0})),
         // K 8, 4, 2, 1, 1, 1 on each channel
         silent_k8 + silent_k8 + "110000" "110000" "1100" "1100" "110" "110" "110" "110" "110" "110"},
        {"encoder 1 over silence",
         {.encoder = 1, .predictor_mode = 1},
         pcm_of(Pairs(3, {0, 0})),
         // shared K 8, 4, 2, 1, 1, 1
         silent_k8 + "110000" "1100" "110" "110" "110"},
        {"encoder 3 with a history of 1 reaches K 0",
         {.encoder = 3, .predictor_mode = 1, .k_history_size = 1},
         pcm_of(Pairs(3, {0, 0})),
         silent_k8 + silent_k8 + "11" "11" "11" "11"},
        {"stereo transform truncates toward zero",
         {.encoder = 2, .predictor_mode = 1},
         // (3, 0) -> mid 3, ave 1; (0, 3) -> mid -3, ave 2
         pcm_of({{3, 0}, {0, 3}}),
         "01" "00000011" "01" "00000001" "11" "00011" "01" "0010"},
        {"order 0", {.encoder = 2, .predictor_mode = 1, .use_stereo = false},
         pcm_of({{10, 0}, {20, 0}, {40, 0}}),
         // mid residuals -10, -20, -40 with K 8, 6, 5
         "01" "00001010" "11" "00000000" "01" "010100" "11" "0000" "0" "01" "01000" "11" "00"},
        {"order 1", {.encoder = 2, .predictor_mode = 2, .use_stereo = false},
         pcm_of({{10, 0}, {20, 0}, {40, 0}}),
         // -10, -10, -20 with K 8, 6, 5
         "01" "00001010" "11" "00000000" "01" "001010" "11" "0000" "01" "10100" "11" "00"},
        {"order 2", {.encoder = 2, .predictor_mode = 3, .use_stereo = false},
         pcm_of({{10, 0}, {20, 0}, {40, 0}}),
         // -10, 0, -10 with K 8, 6, 3
         "01" "00001010" "11" "00000000" "11" "000000" "11" "0000" "0" "01" "010" "11" "00"},
        {"order 3", {.encoder = 2, .predictor_mode = 4, .use_stereo = false},
         pcm_of({{10, 0}, {20, 0}, {40, 0}}),
         // -10, 10, -10 with K 8, 6, 5
         "01" "00001010" "11" "00000000" "11" "001010" "11" "0000" "01" "01010" "11" "00"},
        {"per-value order: first two values order 0, ties to the lower order",
         {.encoder = 2, .predictor_mode = 5, .use_stereo = false},
         // mid residuals -5 (order 0), -5 (order 0), -3 (order 1), 0 (order 1 over 2)
         pcm_of({{5, 0}, {5, 0}, {8, 0}, {8, 0}}),
         "01" "00000101" "11" "00000000" "01" "00101" "11" "0000"
         "01" "0011" "11" "00" "11" "000" "11" "0"},
        {"per-value order: order 3 judged with the oldest value",
         {.encoder = 2, .predictor_mode = 5, .use_stereo = false},
         // squares 1, 4, 9, 16, 25: mid residuals -1, -4, then 0 three times
         // with order 3 (the last choice needs h4 = 1 to beat order 2)
         pcm_of({{1, 0}, {4, 0}, {9, 0}, {16, 0}, {25, 0}}),
         "01" "00000001" "11" "00000000" "01" "0100" "11" "0000"
         "11" "000" "11" "00" "11" "00" "11" "0" "11" "0" "11" "0"},
        {"4k+1 bytes: the high byte of L and all of R are zero", ns_order0_enc2, {0x05},
         "01" "00000101" "11" "00000000"},
        {"4k+2 bytes: R is zero", ns_order0_enc2, {0x05, 0x80},  // L -32763
         "1" + zeros(127) + "1" "11111011" "11" "00000000"},
        {"4k+3 bytes: the high byte of R is zero", ns_order0_enc2, {0x05, 0x00, 0x07},
         "01" "00000101" "01" "00000111"},
        {"frame-adaptive: codes open each frame, none after the last",
         {.encoder = 3, .predictor_mode = 6, .k_history_size = 1, .frame_size = 64},
         pcm_of(Pairs(64, {0, 0})),
         "001" "001" + silent_k8 + silent_k8 + repeat("11", 62) + "001" "001" + repeat("11", 64)},
    };
    for (const Case& c : cases) {
        const Bytes tvo = ref::encode(c.pcm, c.settings);
        const std::string bits = stream_bits(tvo);
        // The stream is the expected bits, then zeros up to the end of the
        // closing word, which always exists.
        const size_t words = c.bits.size() / 32 + 1;
        // The comparison covers the full length, so an extra word or a stray bit in the fill fails
        // too. For 34 expected bits the stream must have 64, the last 30 of them zero.
        EXPECT_EQ(bits, c.bits + zeros(32 * words - c.bits.size())) << c.name;
    }
}

TEST(RefEncode, FrameOrderCodesAtTheStart) {
    struct Case {
        const char* name;
        ref::Settings settings;
        Bytes pcm;
        // Code 1 stands for order 0, so "001" is order 0 and "011" is order 2. The ave code comes
        // first although the residuals of a pair are coded mid first.
        std::string codes;  // ave code, then mid code
    };
    Pairs ramp, mid_ramp, equal_ramp;
    // The formulas in the comments follow from mid = L - R and ave = R + mid / 2. For ramp, mid is
    // 12n - 4n = 8n and ave is 4n + 4n = 8n.
    for (int n = 0; n < 8; ++n) {
        ramp.push_back({12 * n, 4 * n});              // mid and ave both 8n
        mid_ramp.push_back({1000 + 4 * n, 1000 - 4 * n});  // mid 8n, ave 1000
        equal_ramp.push_back({12 * n, 12 * n});       // mid 0, ave 12n
    }
    const ref::Settings mode6{};
    const ref::Settings mode6_ns{.use_stereo = false};
    // Costs are sums of absolute residuals starting from zero histories. Two mids of 10 cost 20
    // with order 0 and 10 with order 1, so order 1 wins. One more data byte adds a pair of zeros:
    // order 1 then pays 10 + 0 + 10 = 20, and the tie goes to order 0.
    const Case cases[] = {
        {"silence: order 0 for both", mode6, pcm_of(Pairs(8, {0, 0})), "001" "001"},
        {"constant: order 1 for ave, order 0 for a zero mid", mode6, pcm_of(Pairs(8, {100, 100})),
         "010" "001"},
        {"linear ramp: order 2 wins its tie with order 3", mode6, pcm_of(ramp), "011" "011"},
        {"channels choose separately", mode6, pcm_of(mid_ramp), "010" "011"},
        {"without the transform the choice still uses mid and ave", mode6_ns, pcm_of(equal_ramp),
         "011" "001"},
        {"two whole pairs", mode6, {0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}, "010" "010"},
        {"the zero-padded half pair takes part in the choice", mode6,
         {0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}, "001" "001"},
    };
    for (const Case& c : cases) {
        // The two 3-bit codes are the first six bits. The closing word guarantees at least 32
        // bits, so substr has enough to read.
        EXPECT_EQ(stream_bits(ref::encode(c.pcm, c.settings)).substr(0, 6), c.codes) << c.name;
    }
}

TEST(RefEncode, NextFrameChoiceStartsFromTheCodedHistories) {
    // Without the transform the predictor histories hold L and R, while the
    // order choice is made on mid and ave. Frame 1 ends on four pairs (40, 39);
    // frame 2 holds (1, 0), that is mid 1, ave 0. Started from the real mid
    // history (40, 40, 40, 40), order 1 costs 39 against 32 for order 0, so
    // the mid code is 1; a trial started from the transformed value 1 or from
    // zero would pick order 1 (code 2) instead.
    const ref::Settings s{.encoder = 3, .predictor_mode = 6, .k_history_size = 1, .frame_size = 64,
                          .use_stereo = false};
    // 28 silent pairs and 4 loud ones are 64 values, exactly one frame. The 32 pairs appended to
    // both therefore make up the second frame. Changing either count would move the frame border
    // away from frame1_bits.
    Pairs frame1(28, {0, 0});
    for (int i = 0; i < 4; ++i) {
        frame1.push_back({40, 39});
    }
    Pairs both = frame1;
    for (int i = 0; i < 32; ++i) {
        both.push_back({1, 0});
    }

    // Frame 1 alone codes to the same bits; its last code is the ave residual
    // 0 with K 0, "11", so the last 1 bit marks its end.
    const std::string alone = stream_bits(ref::encode(pcm_of(frame1), s));
    // Works because the fill after the last code is all zeros. A final code with low bits equal to
    // zero would put this mark too early, which the assertion below guards against.
    const size_t frame1_bits = alone.find_last_of('1') + 1;
    ASSERT_EQ(alone.substr(frame1_bits - 2, 2), "11");

    const std::string bits = stream_bits(ref::encode(pcm_of(both), s));
    // Shows that the first frame is coded alike whether or not more data follows. Without that,
    // frame1_bits would not be a valid offset into the longer stream.
    ASSERT_EQ(bits.substr(0, frame1_bits), alone.substr(0, frame1_bits));
    EXPECT_EQ(bits.substr(0, 6), "010" "010");  // frame 1: order 1 for both
    // Ave costs also favour order 0 here: the R history ends at 39 and the ave values are 0, so
    // order 1 would cost 39 against 0.
    EXPECT_EQ(bits.substr(frame1_bits, 6), "001" "001");
}

TEST(RefEncode, HeaderRecordsSettingsAndFrameSize) {
    struct Case {
        const char* name;
        ref::Settings settings;
        size_t data_length;
        // The value expected in the header, which can differ from the requested
        // settings.frame_size.
        uint32_t frame_size;
    };
    // The expected size is the request capped at the data length in bytes, rounded down to even
    // and kept at 64 or above. So 1001 bytes give 1001, then 1000; 10 bytes give 10, then 64; a
    // request of 1025 with ample data gives 1024. The last case shows that the field is filled in
    // the same way outside mode 6.
    const Case cases[] = {
        {"defaults", {}, 4096, 1024},
        {"lowered to the data length", {}, 1000, 1000},
        {"lowered, then made even", {}, 1001, 1000},
        {"never below 64", {}, 10, 64},
        {"one byte of data", {}, 1, 64},
        {"a small request is raised to 64", {.frame_size = 10}, 4096, 64},
        {"an odd request is made even", {.frame_size = 1025}, 100000, 1024},
        {"other settings", {.encoder = 1, .predictor_mode = 2, .k_history_size = 256, .use_stereo = false},
         4096, 1024},
    };
    for (const Case& c : cases) {
        Bytes pcm(c.data_length);
        for (size_t i = 0; i < pcm.size(); ++i) {
            // A simple varied pattern that wraps at 256. The header fields checked below depend on
            // the length and the settings, not on the sample values.
            pcm[i] = static_cast<uint8_t>(i * 7);
        }
        const Bytes tvo = ref::encode(pcm, c.settings);
        // 28 bytes are the header and one closing word. This has to be an ASSERT because the reads
        // that follow do no bounds checks.
        ASSERT_GE(tvo.size(), 28u) << c.name;
        EXPECT_EQ(std::string(tvo.begin(), tvo.begin() + 4), "TLVO") << c.name;
        EXPECT_EQ(u16_at(tvo, 4), 1u) << c.name;
        EXPECT_EQ(u16_at(tvo, 6), static_cast<uint32_t>(c.settings.encoder)) << c.name;
        EXPECT_EQ(u16_at(tvo, 8), static_cast<uint32_t>(c.settings.predictor_mode)) << c.name;
        EXPECT_EQ(u16_at(tvo, 10), static_cast<uint32_t>(c.settings.k_history_size)) << c.name;
        EXPECT_EQ(u32_at(tvo, 12), c.data_length) << c.name;
        EXPECT_EQ(u32_at(tvo, 16), c.frame_size) << c.name;
        EXPECT_EQ(u16_at(tvo, 20), c.settings.use_stereo ? 1u : 0u) << c.name;
        EXPECT_EQ(u16_at(tvo, 22), 0u) << c.name;
        EXPECT_EQ((tvo.size() - 24) % 4, 0u) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Decoder

TEST(RefDecode, HeaderAndStreamAcceptance) {
    struct Case {
        const char* name;
        Bytes tvo;
        bool ok;
        Bytes pcm;
    };
    const Bytes example_pcm = pcm_of({{-5, 3}, {0, 0}});
    // The residuals (5, -3) restore mid -5 and ave 3. Division truncates toward zero, so R = 3 -
    // (-5 / 2) = 3 + 2 = 5 and L = 5 - 5 = 0.
    const Bytes example_stereo_pcm = pcm_of({{0, 5}, {0, 0}});  // mid -5, ave 3 undone
    // The bits stay the same for all users of this helper, so a different outcome comes from the
    // header field that was changed.
    auto with = [](auto change) {
        HeaderFields h;
        change(h);
        return tvo_of(h, kEncoder2ExampleBits);
    };
    const Bytes example = with([](HeaderFields&) {});
    const Bytes header_only(example.begin(), example.begin() + 24);

    // A data length of 12 asks for a third pair, but after 34 bits just the 30 zeros of the fill
    // remain and no 1 ends the next quotient. A data length of 0 or 5 leaves bits or restored
    // bytes over, and that is accepted: 5 bytes decode two pairs and keep the first five bytes.
    // The refused cases expect empty PCM.
    const Case cases[] = {
        {"the encoder-2 example", example, true, example_pcm},
        {"any header version", with([](HeaderFields& h) { h.header_version = 7; }), true, example_pcm},
        {"reserved is not read", with([](HeaderFields& h) { h.reserved = 0xBEEF; }), true, example_pcm},
        {"history size 256", with([](HeaderFields& h) { h.k_history_size = 256; }), true, example_pcm},
        {"stereo transform undone", with([](HeaderFields& h) { h.use_stereo = 1; }), true,
         example_stereo_pcm},
        {"data length 4k+1 returns exactly D bytes", with([](HeaderFields& h) { h.data_length = 5; }),
         true, Bytes(example_pcm.begin(), example_pcm.begin() + 5)},
        {"data length 4k+3 returns exactly D bytes", with([](HeaderFields& h) { h.data_length = 7; }),
         true, Bytes(example_pcm.begin(), example_pcm.begin() + 7)},
        {"data length 0", with([](HeaderFields& h) { h.data_length = 0; }), true, {}},
        {"small frame size outside mode 6 skips the stereo check",
         with([](HeaderFields& h) {
             // 63 is one below the minimum frame size. With it, the stereo flag 5 is accepted and
             // acts as no transform, while flag 2 with frame size 64 is refused further down.
             h.frame_size = 63;
             h.use_stereo = 5;
         }),
         true, example_pcm},
        {"small frame size outside mode 6 still honours stereo 1",
         with([](HeaderFields& h) {
             h.frame_size = 32;
             h.use_stereo = 1;
         }),
         true, example_stereo_pcm},
        {"a negative zero decodes as 0",
         [] {
             HeaderFields h;
             h.data_length = 4;
             // The mid code has sign 0 and magnitude 0. Encoded zeros carry sign 1, so this form
             // has to be built by hand.
             return tvo_of(h, "01" + zeros(8) + "11" + zeros(8));
         }(),
         true, {0, 0, 0, 0}},
        {"bad magic", with([](HeaderFields& h) { h.magic = "TLVX"; }), false, {}},
        {"lower-case magic", with([](HeaderFields& h) { h.magic = "tlvo"; }), false, {}},
        {"encoder 0", with([](HeaderFields& h) { h.encoder = 0; }), false, {}},
        {"encoder 4", with([](HeaderFields& h) { h.encoder = 4; }), false, {}},
        {"predictor 0", with([](HeaderFields& h) { h.predictor = 0; }), false, {}},
        {"predictor 7", with([](HeaderFields& h) { h.predictor = 7; }), false, {}},
        {"history size 0", with([](HeaderFields& h) { h.k_history_size = 0; }), false, {}},
        {"history size 257", with([](HeaderFields& h) { h.k_history_size = 257; }), false, {}},
        {"mode 6, one silent pair",
         [] {
             HeaderFields h;
             h.predictor = 6;
             h.data_length = 4;
             // One pair in mode 6 takes 6 bits of order codes and two 10-bit residuals, 26 bits in
             // all, which fit in the closing word.
             return tvo_of(h, "001" "001" "11" + zeros(8) + "11" + zeros(8));
         }(),
         true, {0, 0, 0, 0}},
        {"the same with a frame size below 64",
         [] {
             HeaderFields h;
             h.predictor = 6;
             h.data_length = 4;
             // The sole difference from the case above, so the refusal comes from the frame size
             // and not from the stream.
             h.frame_size = 63;
             return tvo_of(h, "001" "001" "11" + zeros(8) + "11" + zeros(8));
         }(),
         false, {}},
        {"stereo flag 2", with([](HeaderFields& h) { h.use_stereo = 2; }), false, {}},
        {"more pairs than the stream holds", with([](HeaderFields& h) { h.data_length = 12; }), false,
         {}},
        {"23 bytes", Bytes(example.begin(), example.begin() + 23), false, {}},
        {"header only", header_only, false, {}},
        {"header and a partial word",
         [&] {
             Bytes b = header_only;
             // Three of the four bytes of the first word: 27 bytes, more than a header but without
             // a whole word.
             b.insert(b.end(), {0x18, 0x3C, 0x50});
             return b;
         }(),
         false, {}},
        {"closing word missing", Bytes(example.begin(), example.end() - 4), false, {}},
        {"closing word cut short", Bytes(example.begin(), example.end() - 1), false, {}},
    };
    for (const Case& c : cases) {
        const ref::Decoded d = ref::decode(c.tvo);
        EXPECT_EQ(d.ok, c.ok) << c.name << ": " << d.error;
        EXPECT_EQ(d.pcm, c.pcm) << c.name;
        // The error text must be present exactly when the file is refused.
        EXPECT_EQ(d.error.empty(), c.ok) << c.name;
    }
}

TEST(RefDecode, RestoredSamplesMustFitSixteenBits) {
    // One pair, order 0, both residuals coded with K 8: the restored mid and
    // ave are the negated residuals.
    struct Case {
        uint16_t use_stereo;
        int32_t mid;
        int32_t ave;
        bool ok;
        // left and right are compared only when ok is true; the refused cases leave them at 0.
        int left;
        int right;
    };
    // R is ave - mid / 2 and L is R + mid. For mid 65535 and ave -1, R = -1 - 32767 = -32768 and L
    // = 32767, both at their limits. Raising ave to 0 moves L to 32768 and the file must be
    // refused. A mid beyond 16 bits is therefore valid as long as L and R fit.
    const Case cases[] = {
        {1, 65535, -1, true, 32767, -32768},
        {1, -65535, 0, true, -32768, 32767},
        {1, 3, 1, true, 3, 0},
        {1, -3, 2, true, 0, 3},
        {1, 65535, 0, false, 0, 0},    // L 32768
        {1, -65536, -1, false, 0, 0},  // L -32769
        {1, 0, 32768, false, 0, 0},    // R 32768
        {0, 32767, -32768, true, 32767, -32768},
        {0, -32768, 32767, true, -32768, 32767},
        {0, 32768, 0, false, 0, 0},
        {0, 0, -32769, false, 0, 0},
    };
    for (const Case& c : cases) {
        HeaderFields h;
        h.data_length = 4;
        h.use_stereo = c.use_stereo;
        // A residual is the prediction minus the value. With zero histories the prediction is 0,
        // hence the negation. Both codes use K 8 because each channel of encoder 2 starts there.
        const Bytes tvo = tvo_of(h, ref::rice_code_bits(-c.mid, 8) + ref::rice_code_bits(-c.ave, 8));
        const ref::Decoded d = ref::decode(tvo);
        EXPECT_EQ(d.ok, c.ok) << "stereo " << c.use_stereo << " mid " << c.mid << " ave " << c.ave;
        if (c.ok) {
            EXPECT_EQ(d.pcm, pcm_of({{c.left, c.right}})) << "mid " << c.mid << " ave " << c.ave;
        }
    }
}

TEST(RefDecode, OrderCodesOfAFrame) {
    // Pair 1 restores (100, 10) from zero histories whatever the order; pair 2
    // has zero residuals (K 7 for mid, 6 for ave under encoder 2), so it
    // restores the bare prediction: 0, h1, 2 h1 or 3 h1 for orders 0..3.
    // Codes 1..4 name orders 0..3; 0, 5, 6 and 7 mean order 3.
    const int factor_of_code[8] = {3, 0, 1, 2, 3, 3, 3, 3};
    // Each code from 0 to 7 appears once as the ave code. In the first four pairs the two channels
    // get different orders, so reading the two codes in the wrong order would give wrong samples.
    const std::pair<uint32_t, uint32_t> codes[] = {
        {1, 2}, {2, 3}, {3, 4}, {4, 1}, {0, 5}, {6, 7}, {7, 1}, {5, 0},
    };
    for (const auto& [ave_code, mid_code] : codes) {
        // Writes the 3-bit code with its high bit first, so 4 becomes "100".
        auto field = [](uint32_t v) {
            return std::string{static_cast<char>('0' + ((v >> 2) & 1)),
                               static_cast<char>('0' + ((v >> 1) & 1)),
                               static_cast<char>('0' + (v & 1))};
        };
        HeaderFields h;
        h.predictor = 6;
        // The first pair holds residuals -100 and -10 at K 8. K then follows as (8 + 6 + 1) / 2 =
        // 7 for mid and (8 + 3 + 1) / 2 = 6 for ave, which sets the number of low zeros in the
        // second pair. The default data length of 8 matches these two pairs.
        const std::string bits = field(ave_code) + field(mid_code) + "01" "01100100" "01" "00001010" +
                                 "11" + zeros(7) + "11" + zeros(6);
        const ref::Decoded d = ref::decode(tvo_of(h, bits));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.pcm, pcm_of({{100, 10}, {100 * factor_of_code[mid_code], 10 * factor_of_code[ave_code]}}))
            << "ave code " << ave_code << " mid code " << mid_code;
    }
}

TEST(RefDecode, OversizedMagnitudesAreRefused) {
    // One pair, order 0, no transform; the ave residual is a plain 0.
    struct Case {
        const char* name;
        // With zero low bits the magnitude is zero_run * 256.
        size_t zero_run;  // q of the mid residual, K 8
    };
    // 2048 * 256 = 524288 is the first multiple of 256 above the limit. In the second case the
    // magnitude is 2^32, whose low 32 bits are all zero: a decoder that kept just those would see
    // a harmless 0 and accept the file.
    const Case cases[] = {
        {"just above 524280", 2048},                     // 524288
        {"wraps a 32-bit magnitude to 0", size_t{1} << 24},  // 2^32
    };
    for (const Case& c : cases) {
        HeaderFields h;
        h.data_length = 4;
        const std::string bits = "1" + zeros(c.zero_run) + "1" + zeros(8) + "11" + zeros(8);
        const ref::Decoded d = ref::decode(tvo_of(h, bits));
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_TRUE(d.pcm.empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Round trips

Pairs test_signal(int kind, int count) {
    Pairs out;
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < count; ++i) {
        switch (kind) {
            case 0:  // digital silence
                out.push_back({0, 0});
                break;
            case 1:  // the extremes, alternating: order 3 reaches 524280 on mid
                // Mid alternates between 65535 and -65535. The order 3 weights 1, 3, 3, 1 then all
                // add up with the same sign, giving 8 * 65535 = 524280.
                out.push_back(i % 2 == 0 ? std::pair{32767, -32768} : std::pair{-32768, 32767});
                break;
            case 2: {  // rising and falling ramps, L and R in opposite phase
                int phase = (i * 4099) % 131070;
                // tri rises from -32768 and falls back from 32767 once phase reaches 65535. The
                // other channel, -1 - tri, maps that range onto itself, so neither leaves 16 bits:
                // tri -32768 pairs with 32767.
                int tri = phase < 65535 ? phase - 32768 : 98302 - phase;
                out.push_back({tri, -1 - tri});
                break;
            }
            case 3:  // smooth tones
                out.push_back({static_cast<int>(std::lround(20000.0 * std::sin(i / 7.0))),
                               static_cast<int>(std::lround(15000.0 * std::cos(i / 5.0)))});
                break;
            default: {  // full-range noise
                // Unsigned arithmetic wraps modulo 2^32 by definition. The top 16 bits, less
                // 32768, cover the full sample range.
                seed = seed * 1103515245u + 12345u;
                int l = static_cast<int>(seed >> 16) - 32768;
                seed = seed * 1103515245u + 12345u;
                int r = static_cast<int>(seed >> 16) - 32768;
                out.push_back({l, r});
                break;
            }
        }
    }
    return out;
}

TEST(RefRoundTrip, EveryEncoderModeAndLength) {
    // The history size matters to encoder 3 alone. A window of 1 follows the last residual, 5
    // fills early and then slides, and 256 exceeds the 156 residuals of the longest signal, so it
    // never fills.
    const struct {
        int encoder;
        int history;
    } k_setups[] = {{1, 32}, {2, 32}, {3, 1}, {3, 5}, {3, 256}};
    int failures = 0;
    for (int kind = 0; kind < 5; ++kind) {
        // With 64-value frames, 64 pairs end exactly on a frame border and 77 pairs leave a
        // partial third frame.
        for (int pairs : {64, 77}) {
            // One pair more than needed, from which the lengths 4k+1 to 4k+3 take their extra
            // bytes. With 64 pairs those bytes open a new frame holding a single padded pair.
            const Bytes source = pcm_of(test_signal(kind, pairs + 1));
            for (size_t extra = 0; extra < 4; ++extra) {
                const Bytes pcm(source.begin(), source.begin() + 4 * pairs + extra);
                // A request of 1024 is lowered to the data length in bytes, which is still more
                // than the number of values, so the whole signal falls into one frame.
                for (uint32_t frame : {64u, 1024u}) {
                    for (const auto& ks : k_setups) {
                        for (int mode = 1; mode <= 6; ++mode) {
                            for (bool stereo : {true, false}) {
                                const ref::Settings s{.encoder = ks.encoder, .predictor_mode = mode,
                                                      .k_history_size = ks.history, .frame_size = frame,
                                                      .use_stereo = stereo};
                                const Bytes tvo = ref::encode(pcm, s);
                                const ref::Decoded d = ref::decode(tvo);
                                const bool good = d.ok && d.pcm == pcm && (tvo.size() - 24) % 4 == 0;
                                // The count goes up only for a bad round trip, and details are
                                // printed for the first ten. The loops make 4800 combinations, so
                                // a broken model would otherwise flood the log.
                                if (!good && ++failures <= 10) {
                                    ADD_FAILURE() << "signal " << kind << " D " << pcm.size() << " frame "
                                                  << frame << " encoder " << ks.encoder << "/" << ks.history
                                                  << " mode " << mode << " stereo " << stereo << ": "
                                                  << d.error;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Reports the total, including the failures past the tenth that were counted without a
    // message.
    EXPECT_EQ(failures, 0);
}

}  // namespace
