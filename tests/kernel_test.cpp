// The two builds of the per-block kernels (for any x86-64 and for
// x86-64-v3) write the same streams and restore the same samples.
#include <tolvo/tolvo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "kernel.h"
#include "support/cases.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

struct Setting {
    const char* name;
    harness::Options options;
};

// Every predictor mode and encoder, both sides of the smallest window of the
// fast window loops, small, odd and large frames, and no stereo transform.
const Setting kSettings[] = {
    {"defaults", {}},
    {"en1", {1, 6, 32, 1024, 1}},
    {"en2", {2, 6, 32, 1024, 1}},
    {"pr0", {3, 1, 32, 1024, 1}},
    {"pr1", {3, 2, 32, 1024, 1}},
    {"pr2", {3, 3, 32, 1024, 1}},
    {"pr3", {3, 4, 32, 1024, 1}},
    {"pr4", {3, 5, 32, 1024, 1}},
    {"ns", {3, 6, 32, 1024, 0}},
    {"pr4 ns en2", {2, 5, 32, 1024, 0}},
    {"kh17", {3, 6, 17, 1024, 1}},
    {"kh18 en1", {1, 6, 18, 1024, 1}},
    {"kh256", {3, 6, 256, 1024, 1}},
    {"fr64", {3, 6, 32, 64, 1}},
    {"fr1001", {3, 6, 32, 1001, 1}},
    {"fr100000", {3, 6, 32, 100000, 1}},
};

// Compresses with each build (the program's way, which takes the x86-64-v3
// one, and the library's kept to the first), then extracts the stream with
// each build and each kind of decoding loop: one stream, the original
// samples.
void expect_same_in_both_builds(const std::vector<uint8_t>& wav, const harness::Options& options) {
    std::vector<uint8_t> streams[2];
    for (bool baseline : {false, true}) {
        const harness::Result tvo = harness::compress_wav(wav, options, baseline ? TOLVO_FLAG_BASELINE_KERNELS : 0);
        ASSERT_TRUE(tvo.ok) << tvo.error;
        streams[baseline] = tvo.bytes;
    }
    EXPECT_TRUE(streams[0] == streams[1]) << "the two builds write different streams";
    for (bool baseline : {false, true}) {
        for (bool portable_loops : {false, true}) {
            const unsigned flags =
                (baseline ? TOLVO_FLAG_BASELINE_KERNELS : 0) | (portable_loops ? TOLVO_FLAG_PORTABLE_LOOPS : 0);
            const harness::Result back = harness::extract_tvo(streams[0], flags);
            ASSERT_TRUE(back.ok) << back.error;
            EXPECT_TRUE(back.bytes == wav) << (baseline ? "portable" : "x86-64-v3") << " kernels, "
                                           << (portable_loops ? "portable" : "fastest") << " loops";
        }
    }
}

// Both builds are there only on x86-64 outside the sanitizers, and the
// second runs only where the processor has x86-64-v3.
#define SKIP_WITHOUT_TWO_BUILDS()                                                              \
    if (!processor_runs_v3()) GTEST_SKIP() << "one build of the kernels here: nothing to compare"

TEST(KernelBuilds, SameBytesOnRecordings) {
    SKIP_WITHOUT_TWO_BUILDS();
    const std::vector<std::filesystem::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    for (const auto& file : files) {
        const std::vector<uint8_t> wav = wavgen::read_file(file.string());
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(file.filename().string() + " " + s.name);
            expect_same_in_both_builds(wav, s.options);
        }
    }
}

TEST(KernelBuilds, SameBytesOnSignals) {
    SKIP_WITHOUT_TWO_BUILDS();
    // Full-scale extremes, where the sums and checks run near their limits,
    // and lengths on either side of the kernels' pieces of 1024 pairs.
    const std::vector<int16_t> signals[] = {
        wavgen::white_noise(5000, 21),
        wavgen::square(4097, 1, false),
        wavgen::ramp(1025, 65535),
        wavgen::music(3000, 22),
        wavgen::silence(1023),
    };
    for (size_t i = 0; i < std::size(signals); ++i) {
        const std::vector<uint8_t> wav = wavgen::canonical_wav(wavgen::pcm_bytes(signals[i]));
        for (const Setting& s : kSettings) {
            SCOPED_TRACE("signal " + std::to_string(i) + " " + s.name);
            expect_same_in_both_builds(wav, s.options);
        }
    }
}

}  // namespace
