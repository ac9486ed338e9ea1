// The coding chain end to end: the fast encoder and decoder against the
// bit-at-a-time reference model, on real recordings and on generated
// signals swept across frame and buffer boundaries.
#include <tolvo/tolvo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reference/ref_codec.h"
#include "support/cases.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

using cases::kSettings;
using cases::kSignals;
using cases::Setting;

ref::Settings to_ref(const harness::Options& o) {
    ref::Settings s;
    s.encoder = o.encoder;
    s.predictor_mode = o.predictor;
    s.k_history_size = o.k_history_size;
    // The command line makes an odd frame size even before it is used.
    s.frame_size = o.frame_size & ~1u;
    s.use_stereo = o.use_stereo == 1;
    return s;
}

// Compresses the PCM data, checks the file against the reference model
// byte for byte, and checks that both decoders restore the data exactly.
void expect_exact(const std::vector<uint8_t>& pcm, const harness::Options& options) {
    const harness::Result tvo = harness::compress_wav(wavgen::canonical_wav(pcm), options);
    ASSERT_TRUE(tvo.ok) << tvo.error;
    const std::vector<uint8_t> expected = ref::encode(pcm, to_ref(options));
    ASSERT_EQ(tvo.bytes.size(), expected.size());
    EXPECT_TRUE(tvo.bytes == expected) << "stream differs from the reference model";

    const harness::Result wav = harness::extract_tvo(tvo.bytes);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_TRUE(wav.bytes == wavgen::canonical_wav(pcm)) << "restored data differs";
    const ref::Decoded model = ref::decode(tvo.bytes);
    ASSERT_TRUE(model.ok) << model.error;
    EXPECT_TRUE(model.pcm == pcm);
}

using cases::recordings;

TEST(CodecOracle, RealRecordingsMatchTheReferenceModel) {
    const auto files = recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    // The model writes one bit at a time: a few seconds of each recording
    // keep this quick, while the round trip below covers whole files.
    constexpr size_t kPrefixBytes = 4 * 60000;
    for (const auto& file : files) {
        const std::vector<uint8_t> data = harness::data_of(wavgen::read_file(file.string()));
        const std::vector<uint8_t> pcm(data.begin(), data.begin() + std::min(data.size(), kPrefixBytes));
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(file.filename().string() + " " + s.name);
            expect_exact(pcm, s.options);
        }
    }
}

TEST(CodecRoundTrip, WholeRecordingsUnderEverySetting) {
    const auto files = recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    for (const auto& file : files) {
        const std::vector<uint8_t> wav = wavgen::read_file(file.string());
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(file.filename().string() + " " + s.name);
            const harness::Result tvo = harness::compress_wav(wav, s.options);
            ASSERT_TRUE(tvo.ok) << tvo.error;
            // With the loops this processor picks, and with the portable ones.
            for (bool portable : {false, true}) {
                const harness::Result back = harness::extract_tvo(tvo.bytes, portable ? TOLVO_FLAG_PORTABLE_LOOPS : 0);
                ASSERT_TRUE(back.ok) << back.error;
                EXPECT_TRUE(back.bytes == wav) << (portable ? "portable loops" : "fastest loops");
            }
        }
    }
}

TEST(CodecOracle, SignalsAcrossFrameAndBufferBoundaries) {
    // Pair counts around a default frame (512 pairs), a word buffer and the
    // coders' internal pieces.
    const size_t kPairs[] = {1, 2, 511, 512, 513, 1023, 1024, 1025, 4097};
    for (const cases::Signal& signal : kSignals) {
        for (size_t pairs : kPairs) {
            const std::vector<uint8_t> pcm = wavgen::pcm_bytes(signal.make(pairs));
            for (int predictor = 1; predictor <= 6; ++predictor) {
                for (int encoder = 1; encoder <= 3; ++encoder) {
                    SCOPED_TRACE(std::string(signal.name) + " pairs " + std::to_string(pairs) +
                                 " pr " + std::to_string(predictor - 1) + " en " + std::to_string(encoder));
                    expect_exact(pcm, {encoder, predictor, 32, 1024, 1});
                }
            }
        }
    }
}

TEST(CodecOracle, DataLengthsThatAreNotWholePairs) {
    // Lengths of 4k+1, 4k+2 and 4k+3 bytes, below and above one frame, and
    // data shorter than the smallest frame.
    const size_t kLengths[] = {1, 2, 3, 5, 6, 7, 63, 65, 2049, 2050, 2051, 40001, 40002, 40003};
    const std::vector<uint8_t> noise = wavgen::pcm_bytes(wavgen::music(20000, 11));
    for (size_t length : kLengths) {
        const std::vector<uint8_t> pcm(noise.begin(), noise.begin() + length);
        for (int predictor : {1, 5, 6}) {
            SCOPED_TRACE("length " + std::to_string(length) + " pr " + std::to_string(predictor - 1));
            expect_exact(pcm, {3, predictor, 32, 1024, 1});
            expect_exact(pcm, {1, predictor, 5, 64, 0});
        }
    }
}

TEST(CodecOracle, DamagedStreamsDecodeAsTheModelDoes) {
    // One bit flipped at a time, at a prime step through the stream. Under
    // full-scale noise K stays near its top, where a flip can turn a code of
    // a few bits into a magnitude past the largest; music gives long zero
    // runs and codes that no longer fit the bits at hand instead. The
    // decoder must refuse what the model refuses and restore what it
    // restores.
    struct Source {
        const char* name;
        std::vector<int16_t> samples;
        harness::Options options;
    };
    const Source sources[] = {
        {"noise pr0", wavgen::white_noise(6000, 5), {3, 1, 32, 1024, 1}},
        {"noise", wavgen::white_noise(6000, 6), {}},
        {"music", wavgen::music(6000, 7), {}},
        {"music kh256", wavgen::music(6000, 8), {3, 6, 256, 1024, 1}},
    };
    for (const Source& s : sources) {
        const harness::Result tvo =
            harness::compress_wav(wavgen::canonical_wav(wavgen::pcm_bytes(s.samples)), s.options);
        ASSERT_TRUE(tvo.ok) << tvo.error;
        constexpr size_t kHeaderBytes = 24;
        const size_t stream_bits = 8 * (tvo.bytes.size() - kHeaderBytes);
        for (size_t bit = 3; bit < stream_bits; bit += 997) {
            SCOPED_TRACE(std::string(s.name) + " bit " + std::to_string(bit));
            std::vector<uint8_t> damaged = tvo.bytes;
            damaged[kHeaderBytes + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const ref::Decoded model = ref::decode(damaged);
            const harness::Result wav = harness::extract_tvo(damaged);
            ASSERT_EQ(wav.ok, model.ok) << wav.error << " / " << model.error;
            if (model.ok) {
                EXPECT_TRUE(harness::data_of(wav.bytes) == model.pcm);
            }
        }
    }
}

TEST(CodecOracle, FrameSizeIsClampedToTheDataAndKeptEven) {
    // The header records the frame size in force: never above the data
    // length, never below 64, always even.
    struct Case {
        size_t bytes;
        uint32_t requested;
        uint32_t recorded;
    };
    const Case kCases[] = {{1000, 1024, 1000}, {1002, 4096, 1002}, {1001, 1024, 1000},
                           {10, 1024, 64},     {4000, 64, 64},     {100000, 1000, 1000}};
    const std::vector<uint8_t> pcm_all = wavgen::pcm_bytes(wavgen::music(25000, 5));
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, frame " + std::to_string(c.requested));
        const std::vector<uint8_t> pcm(pcm_all.begin(), pcm_all.begin() + c.bytes);
        const harness::Result tvo = harness::compress_wav(wavgen::canonical_wav(pcm), {3, 6, 32, c.requested, 1});
        ASSERT_TRUE(tvo.ok) << tvo.error;
        const uint32_t recorded = tvo.bytes[16] | tvo.bytes[17] << 8 | tvo.bytes[18] << 16 |
                                  static_cast<uint32_t>(tvo.bytes[19]) << 24;
        EXPECT_EQ(recorded, c.recorded);
        expect_exact(pcm, {3, 6, 32, c.requested, 1});
    }
}

// Small .tvo files kept in the repository pin the format: the encoder must
// write exactly these bytes for these signals, and the decoder restore them.
struct Golden {
    const char* name;
    harness::Options options;
    std::vector<uint8_t> (*pcm)();
};

const Golden kGolden[] = {
    {"music-default", {}, [] { return wavgen::pcm_bytes(wavgen::music(3000, 1)); }},
    {"music-en1-pr4-ns", {1, 5, 32, 1024, 0}, [] { return wavgen::pcm_bytes(wavgen::music(3000, 2)); }},
    {"noise-en2-pr2-fr64", {2, 3, 32, 64, 1}, [] { return wavgen::pcm_bytes(wavgen::white_noise(1500, 3, 9000)); }},
    {"square-kh4-odd-length", {3, 6, 4, 2048, 1}, [] {
         auto b = wavgen::pcm_bytes(wavgen::square(2000, 400, true));
         b.resize(b.size() - 3);
         return b;
     }},
    {"ramps-kh256-pr0", {3, 1, 256, 4096, 1}, [] { return wavgen::pcm_bytes(wavgen::ramp(2500, 1201)); }},
};

std::string golden_path(const char* name, const char* extension) {
    return std::string(TOLVO_SOURCE_DIR) + "/tests/golden/" + name + extension;
}

// The WAV files are kept beside the .tvo files, so that the pinned bytes do
// not depend on this machine's generators. TOLVO_WRITE_GOLDEN=1 writes them
// anew (after a deliberate change of the format, which should never happen).
TEST(CodecGolden, EncoderWritesAndDecoderRestoresThePinnedFiles) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.name);
        const std::string wav_path = golden_path(g.name, ".wav"), tvo_path = golden_path(g.name, ".tvo");
        if (std::getenv("TOLVO_WRITE_GOLDEN")) {
            const std::vector<uint8_t> wav = wavgen::canonical_wav(g.pcm());
            wavgen::write_file(wav_path, wav);
            wavgen::write_file(tvo_path, ref::encode(harness::data_of(wav), to_ref(g.options)));
        }
        const std::vector<uint8_t> wav = wavgen::read_file(wav_path);
        const std::vector<uint8_t> pinned = wavgen::read_file(tvo_path);
        const harness::Result tvo = harness::compress_wav(wav, g.options);
        ASSERT_TRUE(tvo.ok) << tvo.error;
        EXPECT_TRUE(tvo.bytes == pinned) << "the encoder no longer writes " << tvo_path;
        const harness::Result back = harness::extract_tvo(pinned);
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_TRUE(back.bytes == wav);
    }
}

}  // namespace
