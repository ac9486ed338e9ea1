// The banner and usage, and the values the coding options take.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "cli_support.h"

namespace cli {
namespace {

// Checks the command line at its edges: no arguments, options without a file, values out of range,
// and values accepted in unusual forms. Refused runs must exit with 2, print the banner and usage
// on the right stream and write nothing. Accepted values are read back from the header of the
// .tvo, which is then extracted to show that the settings still restore the WAV exactly.
struct CliUsage : CliTest {};
struct CliOptions : CliTest {};

const std::string kPredictorMessage = "Predictors must be between 0 and 5!\n";
const std::string kFrameMessage = "Frames must be at least 64 long!\n";
const std::string kEncoderMessage = "Encoders must be between 1 and 3!\n";
// Output is compared byte for byte, so this text has to stay without the exclamation mark that the
// other messages end with.
const std::string kHistoryMessage = "K history Size must be between 1 and 256\n";
const std::string kThreadsMessage = "Threads must be between 1 and 256!\n";

// Reads a little-endian 16-bit value: bytes 0 and 1 give 0 | 1 << 8 = 256. The shift binds tighter
// than the or, and at() throws when the data is too short.
uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

TEST_F(CliUsage, NoArgumentsPrintsBannerAndUsage) {
    const Result r = tolvo({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBannerAndUsage);
    EXPECT_EQ(r.err, "");
    int lines = 0;
    for (char c : r.out) lines += c == '\n';
    // Counting lines separately from the comparison above means that a changed kBannerAndUsage
    // cannot pass unnoticed: 4 + 47 = 51 line ends.
    EXPECT_EQ(lines, 4 + 47);
}

// Options but no file argument, including an option that needs a value and
// stands last: banner and usage without a message, status 2. With -s every
// word goes to standard error.
TEST_F(CliUsage, OptionsWithoutFileAreRefused) {
    struct Case {
        const char* name;
        Args args;
        // Selects the stream that carries the text; the other one must stay empty.
        bool on_stderr;
    };
    const Case cases[] = {
        {"-p", {"-p"}, false},
        {"-v -h -d -ns", {"-v", "-h", "-d", "-ns"}, false},
        {"-x", {"-x"}, false},
        {"-c -pr 3", {"-c", "-pr", "3"}, false},
        {"-s", {"-s"}, true},
        {"-s -p", {"-s", "-p"}, true},
        {"-pr last", {"-pr"}, false},
        {"-fr last", {"-p", "-fr"}, false},
        {"-en last", {"-x", "-en"}, false},
        {"-kh last", {"-kh"}, false},
        {"-kh last with -s", {"-s", "-kh"}, true},
        {"-j last", {"-j"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.on_stderr ? "" : kBannerAndUsage);
        EXPECT_EQ(r.err, c.on_stderr ? kBannerAndUsage : "");
    }
}

// A bad value gives its message followed by the banner and usage, all on one stream.
TEST_F(CliOptions, RejectedValuesPrintTheirMessage) {
    struct Case {
        const char* name;
        Args args;
        std::string message;
        bool on_stderr;
    };
    // The numeric cases sit just outside the limits, such as 63 for a minimum of 64 and 257 for a
    // maximum of 256. Text must begin with a number, so x64 is refused. Frame and encoder values
    // are checked even when extracting, and before the file is opened: song.tvo does not exist
    // here, yet the message is about the value.
    const Case cases[] = {
        {"-pr 6", {"-pr", "6", "song.wav"}, kPredictorMessage, false},
        {"-pr -1", {"-pr", "-1", "song.wav"}, kPredictorMessage, false},
        {"-pr x", {"-pr", "x", "song.wav"}, kPredictorMessage, false},
        {"-pr empty", {"-pr", "", "song.wav"}, kPredictorMessage, false},
        {"-fr 63", {"-fr", "63", "song.wav"}, kFrameMessage, false},
        {"-fr -5", {"-fr", "-5", "song.wav"}, kFrameMessage, false},
        {"-fr x", {"-fr", "x64", "song.wav"}, kFrameMessage, false},
        {"-en 0", {"-en", "0", "song.wav"}, kEncoderMessage, false},
        {"-en 4", {"-en", "4", "song.wav"}, kEncoderMessage, false},
        {"-en x", {"-en", "two", "song.wav"}, kEncoderMessage, false},
        {"-kh 0", {"-kh", "0", "song.wav"}, kHistoryMessage, false},
        {"-kh 257", {"-kh", "257", "song.wav"}, kHistoryMessage, false},
        {"-kh x", {"-kh", "x", "song.wav"}, kHistoryMessage, false},
        {"first bad value wins", {"-pr", "9", "-en", "0", "song.wav"}, kPredictorMessage, false},
        {"after a good value", {"-en", "2", "-kh", "300", "song.wav"}, kHistoryMessage, false},
        {"-x -fr 10", {"-x", "-fr", "10", "song.tvo"}, kFrameMessage, false},
        {"-s -en 4", {"-s", "-en", "4", "song.tvo"}, kEncoderMessage, true},
        {"-j 0", {"-j", "0", "song.wav"}, kThreadsMessage, false},
        {"-j 257", {"-j", "257", "song.wav"}, kThreadsMessage, false},
        {"-j x", {"-j", "x", "song.wav"}, kThreadsMessage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("song.wav", wavgen::canonical_wav(pcm_data(400)));
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.on_stderr ? "" : c.message + kBannerAndUsage);
        EXPECT_EQ(r.err, c.on_stderr ? c.message + kBannerAndUsage : "");
        // No song.tvo may appear, so the value is refused before compression creates its output.
        EXPECT_EQ(tree(dir_), std::set<std::string>{"song.wav"});
        fs::remove(path("song.wav"));
    }
}

// Values at the edges and in the forms formatted input accepts, seen in the
// header of the file written; every file restores exactly.
TEST_F(CliOptions, AcceptedValuesReachTheHeader) {
    struct Case {
        const char* name;
        Args options;
        // The header stores the predictor as one more than the option: -pr 0 gives 1 and -pr 5
        // gives 6, which is also the default.
        int encoder, predictor, k_history;
        // Frame lengths are stored rounded down to even, so 65 becomes 64 and 1025 becomes 1024.
        uint32_t frame;
        int stereo;
    };
    // A number may follow blanks and a plus sign, and reading stops at the first character that
    // does not belong to it: 100abc counts as 100. When an option is repeated, its last value is
    // the one stored.
    const Case cases[] = {
        {"defaults", {}, 3, 6, 32, 1024, 1},
        {"-fr 64", {"-fr", "64"}, 3, 6, 32, 64, 1},
        {"-fr 65 rounds down to even", {"-fr", "65"}, 3, 6, 32, 64, 1},
        {"-fr 1025", {"-fr", "1025"}, 3, 6, 32, 1024, 1},
        {"-kh 256", {"-kh", "256"}, 3, 6, 256, 1024, 1},
        {"-kh 1", {"-kh", "1"}, 3, 6, 1, 1024, 1},
        {"-pr 0", {"-pr", "0"}, 3, 1, 32, 1024, 1},
        {"-pr 5", {"-pr", "5"}, 3, 6, 32, 1024, 1},
        {"-en 1", {"-en", "1"}, 1, 6, 32, 1024, 1},
        {"-en 2 -pr 4 -ns", {"-en", "2", "-pr", "4", "-ns"}, 2, 5, 32, 1024, 0},
        {"leading blank and sign", {"-pr", " +3", "-kh", "\t7"}, 3, 4, 7, 1024, 1},
        {"trailing text ignored", {"-fr", "100abc", "-en", "2x"}, 2, 6, 32, 100, 1},
        {"later option overrides", {"-en", "1", "-en", "2", "-pr", "0", "-pr", "2"}, 2, 3, 32, 1024, 1},
        {"-s then -c compresses", {"-s", "-c"}, 3, 6, 32, 1024, 1},
    };
    const Bytes data = pcm_data(8000);
    const Bytes wav = wavgen::canonical_wav(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("song.wav", wav);
        Args args = c.options;
        args.push_back("song.wav");
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(exists("song.tvo"));
        const Bytes tvo = read("song.tvo");
        // Stops the test before the fixed-offset reads below, which reach up to byte 21 and would
        // throw on a shorter file.
        ASSERT_GE(tvo.size(), 28u);
        EXPECT_EQ(as_text(Bytes(tvo.begin(), tvo.begin() + 4)), "TLVO");
        // The 16-bit fields sit at 6, 8, 10 and 20, with the 32-bit data size and frame length
        // between them at 12 and 16.
        EXPECT_EQ(u16_at(tvo, 6), c.encoder);
        EXPECT_EQ(u16_at(tvo, 8), c.predictor);
        EXPECT_EQ(u16_at(tvo, 10), c.k_history);
        EXPECT_EQ(u32_at(tvo, 12), data.size());
        EXPECT_EQ(u32_at(tvo, 16), c.frame);
        EXPECT_EQ(u16_at(tvo, 20), c.stereo);

        // No coding options are passed here, so the decoder has to get its settings from the .tvo
        // itself.
        const Result x = tolvo({"-s", "song.tvo"});
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(x.out == as_text(wav)) << "restored data differs";
        fs::remove(path("song.wav"));
        // A leftover song.tvo would let the existence check pass in the next case even if that run
        // wrote nothing.
        fs::remove(path("song.tvo"));
    }
}

}  // namespace
}  // namespace cli
