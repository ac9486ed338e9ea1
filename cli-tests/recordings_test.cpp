// The repository's recordings through the program and back.

#include <gtest/gtest.h>

#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Every .wav in the recordings directory is copied in as r.wav, compressed with -p, and extracted
// again with -s, whose output must equal the original bytes. Both files are removed after each
// pass, so the next one starts clean.
struct CliRecordings : CliTest {};

TEST_F(CliRecordings, RoundTripThroughStandardOutput) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    ASSERT_TRUE(fs::is_directory(audio)) << "no recordings in " << audio;
    int seen = 0;
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".wav") continue;
        SCOPED_TRACE(e.path().filename().string());
        ++seen;
        const Bytes wav = wavgen::read_file(e.path().string());
        write("r.wav", wav);
        const Result c = tolvo({"-p", "r.wav"});
        EXPECT_EQ(c.exit_code, 0);
        EXPECT_EQ(c.err, "");
        // Offset 40 holds the data size only behind a plain 44-byte header, so a recording with
        // another chunk before its data would not fit this check.
        EXPECT_EQ(steady(c, c.out), kBanner + "\nEncoding file: r.wav\n" +
                                        compression_line(fs::file_size(path("r.tvo")), u32_at(wav, 40)) +
                                        "\nTotal elapsed time: 0:00\n");
        const Result x = tolvo({"-s", "r.tvo"});
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(x.out == as_text(wav)) << "standard output is not the recording";
        fs::remove(path("r.wav"));
        fs::remove(path("r.tvo"));
    }
    // Without this, a directory holding no recordings would pass.
    ASSERT_GT(seen, 0) << "no .wav files in " << audio;
}

}  // namespace
}  // namespace cli
