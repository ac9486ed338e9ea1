// The frame size carried from file to file through a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.h"

namespace cli {
namespace {

// Compresses several files in one run, reads the data length and frame size back from each .tvo,
// then extracts them all in a second run. The original WAV bytes are kept in memory meanwhile, as
// the files themselves are removed between the two runs.
struct CliFrames : CliTest {};

// The frame size of a file is max(64, min(frame, data bytes)) made even, and
// it stays for the later files of the run; every file restores exactly.
TEST_F(CliFrames, ShortFilesLowerTheFrameForTheRun) {
    struct Case {
        const char* name;
        Args options;
        std::vector<uint32_t> lengths;
        std::vector<uint32_t> frames;
    };
    // With 1001 bytes the default of 1024 drops to 1001 and then to the even 1000, which the
    // 8000-byte file after it inherits. With -fr 5000 the first file gives 4002; the second takes
    // min(4002, 4001) = 4001, made even as 4000. 62 bytes is below the minimum and gives 64.
    const Case cases[] = {
        {"40 bytes", {}, {40}, {64}},
        {"3 bytes, then a long file", {}, {3, 8000}, {64, 64}},
        {"62 bytes", {}, {62, 8000}, {64, 64}},
        {"1000 bytes carried", {}, {1000, 8000}, {1000, 1000}},
        {"1001 bytes made even", {}, {1001, 8000}, {1000, 1000}},
        {"long file first", {}, {8000, 100, 8000}, {1024, 100, 100}},
        {"-fr 65", {"-fr", "65"}, {8000, 4002}, {64, 64}},
        {"-fr 5000", {"-fr", "5000"}, {4002, 4001}, {4002, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        Args args = c.options, extract = {"-x"};
        std::vector<Bytes> wavs;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string name = format("f%zu", i);
            wavs.push_back(wavgen::canonical_wav(pcm_data(c.lengths[i], i + 1)));
            write(name + ".wav", wavs.back());
            args.push_back(name + ".wav");
            extract.push_back(name + ".tvo");
        }
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out + r.err, "");
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string name = format("f%zu", i);
            const Bytes tvo = read(name + ".tvo");
            // The .tvo header holds the data length at byte 12 and the frame size at byte 16.
            EXPECT_EQ(u32_at(tvo, 12), c.lengths[i]) << name;
            EXPECT_EQ(u32_at(tvo, 16), c.frames[i]) << name;
            fs::remove(path(name + ".wav"));
        }
        const Result x = tolvo(extract);
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.out + x.err, "");
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string name = format("f%zu", i) + ".wav";
            // ASSERT rather than EXPECT, so that the test ends here instead of going on to read a
            // missing file.
            ASSERT_TRUE(exists(name)) << name;
            EXPECT_TRUE(read(name) == wavs[i]) << name << " does not restore exactly";
        }
    }
}

}  // namespace
}  // namespace cli
