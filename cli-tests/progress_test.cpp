// -p and -v: the progress text and the statistics of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

struct CliProgress : CliTest {};
struct CliVerbose : CliTest {};

// A 4000-byte file is one block: the progress line can only appear when the
// clock allows it, and is removed by pattern (see cli_support.h).
TEST_F(CliProgress, LayoutInBothDirections) {
    const Bytes data = pcm_data(4000);
    const Bytes wav = wavgen::canonical_wav(data);
    write("a.wav", wav);
    write("b.wav", wav);

    const Result one = tolvo({"-p", "a.wav"});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.err, "");
    const size_t tvo_size = fs::file_size(path("a.tvo"));
    const std::string a_block = "\nEncoding file: a.wav\n" + compression_line(tvo_size, 4000) +
                                "\nTotal elapsed time: 0:00\n";
    EXPECT_EQ(steady(one, one.out), kBanner + a_block);

    // Two files: the banner once, the elapsed time after each file.
    const Result two = tolvo({"-p", "a.wav", "b.wav"});
    EXPECT_EQ(two.exit_code, 0);
    EXPECT_EQ(two.err, "");
    const std::string b_block = "\nEncoding file: b.wav\n" + compression_line(tvo_size, 4000) +
                                "\nTotal elapsed time: 0:00\n";
    EXPECT_EQ(steady(two, two.out), kBanner + a_block + b_block);
    EXPECT_EQ(fs::file_size(path("b.tvo")), tvo_size);

    // Extracting: no compression line.
    fs::remove(path("a.wav"));
    const Result x = tolvo({"-x", "-p", "a.tvo"});
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(steady(x, x.out), kBanner + "\nDecoding file: a.tvo\n\nTotal elapsed time: 0:00\n");
    EXPECT_TRUE(read("a.wav") == wav);
}

// A long run of silence, where the progress line does get printed on most
// machines: the text around it stays exact, and with -v the statistics of
// silence are all zero.
TEST_F(CliProgress, LongRunKeepsItsLayout) {
    write_sparse_silence("big.wav", 64u << 20);
    const std::string zeros =
        "Low Pd mid: 0\tHigh Pd mid: 0\tAverage Pd mid:     0.000\n"
        "Low Pd ave: 0\tHigh Pd ave: 0\tAverage Pd ave:     0.000\n"
        "Low K mid : 0\t\tHigh K mid : 0\t\tAverage K mid :     0.000\n"
        "Low K ave : 0\t\tHigh K ave : 0\t\tAverage K ave :     0.000";
    const Result c = tolvo({"-v", "big.wav"});
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(steady(c, c.out), kBanner + "\nEncoding file: big.wav\n" +
                                    compression_line(fs::file_size(path("big.tvo")), 64u << 20) + zeros +
                                    "\nTotal elapsed time: 0:00\n");
    fs::remove(path("big.wav"));
    const Result x = tolvo({"-x", "-v", "big.tvo"});
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(steady(x, x.out), kBanner + "\nDecoding file: big.tvo\n" + zeros + "\nTotal elapsed time: 0:00\n");
    EXPECT_EQ(fs::file_size(path("big.wav")), 44u + (64u << 20));
}

// newK of a magnitude: 0 for 0, 1 and 2, otherwise floor(log2(m - 1)).
int new_k(int m) { return m <= 2 ? 0 : std::bit_width(static_cast<unsigned>(m - 1)) - 1; }

struct Figures {
    int low = 0, high = 0;
    double sum = 0, count = 0;
    void add(int v, int magnitude) {
        if (count == 0) low = high = v;
        low = std::min(low, v);
        high = std::max(high, v);
        sum += magnitude;
        count += 1;
    }
    double average() const { return count ? sum / count : 0.0; }
};

// The statistics lines for samples coded with -ns -pr 0, where every residual
// is the negated sample value.
std::string statistics(const std::vector<int16_t>& samples, int encoder) {
    Figures pd_mid, pd_ave, k_mid, k_ave;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        const int left = samples[i], right = samples[i + 1];
        pd_mid.add(-left, std::abs(left));
        pd_ave.add(-right, std::abs(right));
        k_mid.add(new_k(std::abs(left)), new_k(std::abs(left)));
        (encoder == 1 ? k_mid : k_ave).add(new_k(std::abs(right)), new_k(std::abs(right)));
    }
    std::string text =
        format("Low Pd mid: %d\tHigh Pd mid: %d\tAverage Pd mid: %9.3f\n", pd_mid.low, pd_mid.high,
               pd_mid.average()) +
        format("Low Pd ave: %d\tHigh Pd ave: %d\tAverage Pd ave: %9.3f\n", pd_ave.low, pd_ave.high,
               pd_ave.average());
    if (encoder == 1)
        return text + format("Low K     : %d\t\tHigh K     : %d\t\tAverage K     : %9.3f", k_mid.low,
                             k_mid.high, k_mid.average());
    return text +
           format("Low K mid : %d\t\tHigh K mid : %d\t\tAverage K mid : %9.3f\n", k_mid.low, k_mid.high,
                  k_mid.average()) +
           format("Low K ave : %d\t\tHigh K ave : %d\t\tAverage K ave : %9.3f", k_ave.low, k_ave.high,
                  k_ave.average());
}

TEST_F(CliVerbose, StatisticsInBothDirections) {
    // Left positive only, so its low is not 0; right of both signs.
    std::vector<int16_t> samples = wavgen::white_noise(700, 5, 3000);
    for (size_t i = 0; i < samples.size(); i += 2) samples[i] = static_cast<int16_t>(std::abs(samples[i]) + 1);
    const Bytes wav = wavgen::canonical_wav(wavgen::pcm_bytes(samples));
    const uint32_t data_length = static_cast<uint32_t>(samples.size() * 2);

    for (int encoder : {1, 2, 3}) {
        SCOPED_TRACE("encoder " + std::to_string(encoder));
        write("a.wav", wav);
        const Result c = tolvo({"-v", "-ns", "-pr", "0", "-en", std::to_string(encoder), "a.wav"});
        EXPECT_EQ(c.exit_code, 0);
        EXPECT_EQ(c.err, "");
        const std::string stats = statistics(samples, encoder);
        EXPECT_EQ(steady(c, c.out), kBanner + "\nEncoding file: a.wav\n" +
                                         compression_line(fs::file_size(path("a.tvo")), data_length) +
                                         stats + "\nTotal elapsed time: 0:00\n");

        fs::remove(path("a.wav"));
        const Result x = tolvo({"-x", "-v", "a.tvo"});
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(steady(x, x.out), kBanner + "\nDecoding file: a.tvo\n" + stats + "\nTotal elapsed time: 0:00\n");
        EXPECT_TRUE(read("a.wav") == wav);
    }
}

// A stream without data: every figure prints as 0 and 0.000.
TEST_F(CliVerbose, NoDataPrintsZeros) {
    const std::string zeros2 =
        "Low Pd mid: 0\tHigh Pd mid: 0\tAverage Pd mid:     0.000\n"
        "Low Pd ave: 0\tHigh Pd ave: 0\tAverage Pd ave:     0.000\n";
    for (int encoder : {1, 3}) {
        SCOPED_TRACE("encoder " + std::to_string(encoder));
        Bytes tvo = tolvo_header(static_cast<uint16_t>(encoder), 6, 32, 0, 1024, 1);
        tvo.resize(tvo.size() + 4, 0);  // the closing word
        write("empty.tvo", tvo);
        const Result r = tolvo({"-x", "-v", "empty.tvo"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const std::string k = encoder == 1
                                  ? "Low K     : 0\t\tHigh K     : 0\t\tAverage K     :     0.000"
                                  : "Low K mid : 0\t\tHigh K mid : 0\t\tAverage K mid :     0.000\n"
                                    "Low K ave : 0\t\tHigh K ave : 0\t\tAverage K ave :     0.000";
        EXPECT_EQ(steady(r, r.out),
                  kBanner + "\nDecoding file: empty.tvo\n" + zeros2 + k + "\nTotal elapsed time: 0:00\n");
        EXPECT_TRUE(read("empty.wav") == wavgen::canonical_wav({}));
    }
}

}  // namespace
}  // namespace cli
