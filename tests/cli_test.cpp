// The tolvo program as a user runs it: each test starts the built binary in a
// fresh temporary directory, with standard output and standard error captured
// separately, and checks the exit status, both streams byte for byte and the
// files left behind.
//
// Timing: the progress line ("Progress: ...\r") is paced by the wall clock,
// and "Total elapsed time" counts whole seconds. The runner notes the clock
// around every run; a progress line is removed by pattern before comparing,
// and is required to be absent when the whole run took under 250 ms within
// one second (the program then cannot print one); an elapsed time is
// accepted as "0:00" when it is no more than the seconds the clock moved
// across the run. No assertion depends on how fast the machine is.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/wavgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

// ---- expected texts ----------------------------------------------------------

const std::string kBanner =
    "Tolvo 1.0  Copyright (c) 2026 the Tolvo developers. Free software, no warranty.\n"
    "Lossless compressor for CD audio: 16-bit stereo 44100 Hz WAV files.\n"
    "Compresses song.wav to song.tvo beside it; -x restores song.wav bit for bit.\n"
    "Run tolvo without arguments to see every option.\n";

// The console text is compared byte for byte, so the spelling, blanks and indentation of these
// entries change together with the program or not at all. An entry carries no newline of its own;
// usage() appends one to each, which is why an empty string here stands for a blank line.
const char* const kUsageLines[] = {
    "Useage:",
    "tolvo [MODE] [OPTION]... FILE",
    "",
    "Mode:",
    " -c   Compress a WAV file. This is the default if no mode is given.",
    "      A WAV file is the input and a TVO file is the output.",
    " -x   Extract a TVO file to a WAV.",
    " -s   Extract a TVO file to stdout.",
    "",
    "Options:",
    " -p   Display a progress bar and ending statistics during",
    "      compression/extraction.",
    "      Default is to display NO data whatsoever.",
    " -h   Display full WAV header if in Compress Mode.",
    "      Display full TOLVO header if in Uncompress (Extract) Mode.",
    " -v   Display Verbose performance/debugging data during",
    "      procesing. Enabling this also assumes and enables -p.",
    " -d   When encoding, delete the WAV file after the encode is",
    "      finished.",
    " -ns  Do NOT use similarities between stereo channels when",
    "      encoding. Note: This almost always results in worse",
    "      compression, so only use it if you know you need it.",
    "",
    "Predictors when encoding:",
    " -pr # Where # is:",
    "      0 Use Zero order predictors.",
    "      1 Use First order predictors.",
    "      2 Use Second order predictors.",
    "      3 Use Third order predictors.",
    "      4 Use predictive Predictors. The predictor uses the best",
    "      order predictors based on the LAST values.",
    "      5 Break the data stream down into frames, preprocess, and",
    "      use the best order predictors for that frame. Default.",
    " -fr # Where # is the frame size you want to use. Default 1024.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
    "Encoders used to compress:",
    " -en # Where # is:",
    "      1 Single K Pseudo Rice encoding.",
    "      2 Dual K Pseudo Rice encoding.",
    "      3 Dual K Pseudo Rice encoding with Variable History.",
    "      Defaiult. The Variable history size is setable via -kh",
    " -kh # Where # is the K history size you want to use. Default 32.",
    "      There is no \"right\" number. Optimum values differ per",
    "      individual file.",
    "",
};
// The count ties the table to NoArgumentsPrintsBannerAndUsage, which expects 4 + 47 newlines.
// Adding or removing an entry stops the build here until both numbers are changed.
static_assert(std::size(kUsageLines) == 47);

// Joins the table into one text by ending each entry with a newline, the last one included, so the
// expected output stops with an empty line.
std::string usage() {
    std::string text;
    for (const char* line : kUsageLines) text += std::string(line) + "\n";
    return text;
}

// Built from kBanner and kUsageLines during static initialization. Within one source file that
// runs in the order of definition, so this line has to stay below both of them.
const std::string kBannerAndUsage = kBanner + usage();
// This message and the ones below carry their own newline and are compared without failure()
// around them. They belong to runs refused over their arguments, which end with status 2, while a
// file that fails ends with status 1 and the wrapped form.
const std::string kWavNameMessage = "Tolvo can only compress files that end in a .wav!\n";
const std::string kTvoNameMessage = "Tolvo can only uncompress files that end in a .tvo!\n";
const std::string kPredictorMessage = "Predictors must be between 0 and 5!\n";
const std::string kFrameMessage = "Frames must be at least 64 long!\n";
const std::string kEncoderMessage = "Encoders must be between 1 and 3!\n";
const std::string kHistoryMessage = "K history Size must be between 1 and 256\n";
const std::string kThreadsMessage = "Threads must be between 1 and 256!\n";
const std::string kOneToStdout = "Tolvo can only extract one file at a time to stdout!\n";

// Puts a message into the frame printed when a file fails: an empty line before it and the closing
// sentence after it. failure("X") gives "\nX\nWas not able to finish. Exiting...\n", so the
// message is passed without a newline at its end.
std::string failure(const std::string& message) {
    return "\n" + message + "\nWas not able to finish. Exiting...\n";
}

// The attribute lets the compiler check the arguments against the format string, here and at each
// call. Parameters 1 and 2 are the format and the first variable argument of a free function; as a
// non-static member function it would need 2 and 3.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    // vsnprintf cuts the text at 1023 characters without reporting it. The header prints are the
    // longest texts formatted here, so a layout that grows well beyond them needs a larger buffer,
    // or the expected text ends early.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// ---- audio and files -----------------------------------------------------------

// `bytes` bytes of PCM data (any length, also odd or not whole pairs).
Bytes pcm_data(size_t bytes, uint64_t seed = 7) {
    // Asks for enough whole stereo pairs plus one spare and then cuts to the exact length. For
    // 1001 bytes that is (1001 + 3) / 4 + 1 = 252 pairs, 1008 bytes, cut to 1001; for 0 bytes it
    // still asks for one pair. Several tests call this twice with the same length and seed and
    // compare the results, so equal arguments have to give equal bytes.
    Bytes data = wavgen::pcm_bytes(wavgen::music((bytes + 3) / 4 + 1, seed));
    data.resize(bytes);
    return data;
}

// Noise loud enough to compress poorly, not so loud that the output would
// outgrow the WAV file (which fails the file).
Bytes noise_data(size_t pairs, uint64_t seed = 11) {
    return wavgen::pcm_bytes(wavgen::white_noise(pairs, seed, 8192));
}

// Full-scale pulse waves: K falls to 0 in the flat parts and every edge
// costs a long unary code, so the output grows many times past the WAV.
Bytes pulse_wav(size_t pairs = 100000, size_t half_period = 50) {
    return wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::square(pairs, half_period, true)));
}

// Reads a little-endian value, low byte first. The shift binds tighter than the |, so no brackets
// are needed, and at() throws past the end, which GoogleTest reports as a failed test rather than
// reading beyond a short file.
uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
// The same for four bytes. The first three fit in an int after shifting, but a top byte of 0x80 or
// more shifted by 24 would not, so it is made unsigned first; the | then turns the whole value
// unsigned.
uint32_t u32_at(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
// Appends low byte first, the order u16_at reads: 0x0102 becomes 02 01.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Appends four bytes, lowest first, so u32_at gives the value back: 4000 is 0x0FA0 and becomes A0
// 0F 00 00.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A .tvo header as the program writes it.
Bytes tolvo_header(uint16_t encoder, uint16_t predictor, uint16_t k_history, uint32_t data_length,
                   uint32_t frame_size, uint16_t stereo) {
    // The fields add up to 24 bytes: magic at 0, version at 4, encoder at 6, predictor at 8, K
    // history at 10, data length at 12, frame size at 16, stereo at 20 and a closing zero field at
    // 22. AcceptedValuesReachTheHeader reads the same offsets from files the program wrote, so a
    // layout change has to reach both places. The compressed stream starts at byte 24.
    Bytes b = {'T', 'L', 'V', 'O'};
    put16(b, 1);
    put16(b, encoder);
    put16(b, predictor);
    put16(b, k_history);
    put32(b, data_length);
    put32(b, frame_size);
    put16(b, stereo);
    put16(b, 0);
    return b;
}

// Built from a range, so zero bytes inside the data are kept; a WAV can then be compared whole
// with captured standard output, which is held as a string.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every path below `dir`, relative to it, directories included.
std::set<std::string> tree(const fs::path& dir) {
    // A set makes the comparison independent of the order in which the folder is listed. Because
    // directories and stray names are included, comparing with an exact set also proves that no
    // temporary file stayed behind. Names look like "dir.old/song.wav".
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    return names;
}

// ---- running the program -----------------------------------------------------------

struct Result : child::Outcome {
    long clock_seconds = 0;  // whole seconds the wall clock moved across the run
    bool quiet = false;      // too short for any progress line
};

timeval now() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

// Runs the program once in `dir` and adds the clock readings that steady() needs to judge the
// time-dependent text. Both readings enclose the whole life of the child, so the measured time is
// at least as long as what the program itself can have seen, as long as the clock is not set back.
Result run(const fs::path& dir, const Args& args, mode_t mask = 022) {
    child::Options o;
    o.umask = mask;
    const timeval before = now();
    Result r;
    // child::run returns the base type, so only that part of the result is assigned; the two clock
    // fields keep their defaults until they are set below.
    static_cast<child::Outcome&>(r) = child::run(dir, args, o);
    const timeval after = now();
    // Counts how often the second changed, not elapsed time: from 10.9 s to 11.1 s gives 1
    // although 0.2 s passed. An elapsed time printed as the difference of whole seconds can show
    // that same 1, so this is the bound it is compared with.
    r.clock_seconds = after.tv_sec - before.tv_sec;
    // The microsecond difference can be negative; the seconds term makes up for it. From 10.9 s to
    // 11.1 s this is 1 * 1000000 + (100000 - 900000) = 200000.
    const long micros = r.clock_seconds * 1000000L + (after.tv_usec - before.tv_usec);
    // Both conditions are needed. In the example of 10.9 s to 11.1 s the run took 200 ms, but the
    // second changed within it, so the run does not count as quiet and a progress line is
    // tolerated.
    r.quiet = r.clock_seconds == 0 && micros < 250000;
    // The tests expect statuses 0, 1 and 2 from the program, so 126 and 127 are taken to mean that
    // it could not be started. Saying so here gives the real cause before the comparisons that
    // follow fail as well.
    if (r.exit_code == 126 || r.exit_code == 127) ADD_FAILURE() << "could not start " << TOLVO_BINARY;
    return r;
}

// Console text with the clock-paced parts made comparable: progress lines
// removed (and required to be absent when the run was too short for one),
// elapsed times within the run's clock movement written as 0:00.
std::string steady(const Result& r, const std::string& text) {
    // Matches one complete progress line including its carriage return, in two layouts: a single K
    // value, or a pair of them behind K(m,a). A line that departs from both stays in the text and
    // fails the exact comparison later, so the pattern also checks the layout. It is static
    // because compiling a std::regex is slow and the pattern does not change.
    static const std::regex progress(
        "Progress:[ 0-9.]{6,}%   Time: [0-9]+:[0-9]{2}   "
        "(K:[ 0-9]{3,}   (Pd\\(mid,ave\\)|mid,ave):|K\\(m,a\\):[ 0-9]{3,},[ 0-9]{3,}   "
        "(Pd\\(m,a\\)|mid,ave):)[ 0-9-]{6,},[ 0-9-]{6,}\r");
    std::string without;
    std::regex_replace(std::back_inserter(without), text.begin(), text.end(), progress, "");
    // Any difference from the input means that the pattern removed something. For a run that was
    // not quiet the removal goes unremarked, since whether a line appears then depends on the
    // speed of the machine.
    if (r.quiet && without != text)
        ADD_FAILURE() << "a progress line was printed within 250 ms of the start";

    // The newline is part of the match, so the replacement below has to write it back.
    static const std::regex elapsed("Total elapsed time: ([0-9]+):([0-9]{2})\n");
    std::string result;
    auto begin = without.cbegin();
    std::smatch m;
    // Walks through all matches, since a run over several files prints an elapsed time after each.
    // Text between matches is copied unchanged, and the search resumes right behind the last
    // match. The iterators point into `without`, so that string must not change during the loop.
    while (std::regex_search(begin, without.cend(), m, elapsed)) {
        result.append(begin, m[0].first);
        const long seconds = std::stol(m[1].str()) * 60 + std::stol(m[2].str());
        // With a clock movement of 1, both "0:00" and "0:01" become "0:00", while "0:02" is kept
        // as printed and fails the comparison with the expected text.
        result += seconds <= r.clock_seconds ? std::string("Total elapsed time: 0:00\n") : m[0].str();
        begin = m[0].second;
    }
    result.append(begin, without.cend());
    return result;
}

// Text of the -h print of a WAV header; the defaults describe the canonical
// header of `data_length` bytes of data.
std::string wav_header_print(uint32_t data_length, uint32_t riff_length = 0, uint32_t fmt_length = 16,
                             int format_tag = 1) {
    // 0 stands for "use the canonical value": 36 is the 44-byte header less the 8 bytes that the
    // RIFF length leaves out. 4000 bytes of data give 4036, and 1001 give 1037, without a padding
    // byte.
    if (riff_length == 0) riff_length = data_length + 36;
    // The arguments follow the order of the printed lines, so the data length comes last although
    // it is the first parameter. The format tag is printed as a signed number, which is how the
    // extensible tag 0xFFFE comes to be shown as -2.
    return format(
        "Wave File Header:\n"
        "   RIFF Header                 : RIFF\n"
        "   File length (minus 8 bytes) : %u bytes\n"
        "   RIFF Type                   : WAVE\n"
        "   Next chunk (should be fmt)  : fmt \n"
        "   Length of fmt data          : %u bytes\n"
        "   Format tag (1 = PCM)        : %d\n"
        "   Number of Channels          : 2\n"
        "   Sapmpes per second (hz)     : 44100\n"
        "   Average Bytes per Second\n"
        "    Sample Rate * Block Align  : 176400\n"
        "   Block Align\n"
        "    Channels * Bits/Sample / 8 : 4\n"
        "   Bits Per Sample             : 16\n"
        "   Next chunk (should be data) : data\n"
        "   Length of Data Block        : %u\n\n",
        riff_length, fmt_length, format_tag, data_length);
}

// `pr` holds the number as given to -pr, which is also what the header print shows. The file
// stores a value one higher: the default -pr 5 is printed as 5 here, but
// AcceptedValuesReachTheHeader finds 6 at offset 8.
struct TvoFields {
    int encoder, pr, k_history;
    uint32_t data_length, frame;
    int stereo;
};

std::string tvo_header_print(const TvoFields& f) {
    // The arguments are in the order of the printed lines, not of the struct: the data length
    // comes before the K history, and the frame size last. Two ints swapped here would still
    // compile.
    return format(
        "Tolvo File Header:\n"
        "   TLVO Header                 : TLVO\n"
        "   Tolvo Header Version        : 1\n"
        "   Encoder Version             : %d\n"
        "   Predictor Version           : %d\n"
        "   Length of Data Block        : %u\n"
        "   K History Size              : %d\n"
        "   Use Stereo Data for Comp    : %d\n"
        "   Frame Size                  : %u\n\n",
        f.encoder, f.pr, f.data_length, f.k_history, f.stereo, f.frame);
}

// "\nCompression: ..." for a .tvo file of `tvo_size` bytes made from
// `data_length` bytes of PCM data.
std::string compression_line(size_t tvo_size, uint32_t data_length) {
    // Leaves out the 24-byte header and counts the rest in 4-byte words. The formula comes down to
    // 100 * (tvo_size - 24) / data_length: 2024 bytes made from 4000 are 500 words, 100 * 1000 /
    // 2000, printed as 50.00%. `tvo_size` has to be at least 24, because the subtraction is
    // unsigned, and `data_length` must not be 0.
    const double words = static_cast<double>(tvo_size - 24) / 4;
    // The text starts with a newline and ends without one. Callers add what follows: "\nTotal
    // elapsed time..." with -p, or the statistics directly behind the closing bracket with -v.
    return format("\nCompression:%6.2f%% (of original file size)",
                  100.0 * (2.0 * words) / (0.5 * data_length));
}

// ---- fixture -----------------------------------------------------------------------

class CliTest : public ::testing::Test {
protected:
    // Gives each test a folder of its own, so tests can run side by side and compare the whole
    // folder with an exact list of names.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvo-cli-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer. When it fails, the ASSERT leaves SetUp before `dir_` is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there instead of throwing, so a cleanup
        // problem does not turn into a failed test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

public:
    // These helpers are public because the setup functions in the case tables receive the fixture
    // as a plain reference, such as CliFailures&. The lambdas are written inside a class derived
    // from it, and C++ does not allow access to protected members through a reference to the base.
    fs::path path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const Bytes& bytes) const {
        wavgen::write_file(path(name).string(), bytes);
    }
    Bytes read(const std::string& name) const { return wavgen::read_file(path(name).string()); }
    bool exists(const std::string& name) const {
        // Looks at the name itself and does not follow a symbolic link, so a link whose target is
        // gone still counts as present.
        return fs::exists(fs::symlink_status(path(name)));
    }
    Result tolvo(const Args& args, mode_t mask = 022) const { return run(dir_, args, mask); }

    // A canonical WAV of `data_length` bytes of silence, stored sparse.
    void write_sparse_silence(const std::string& name, uint32_t data_length) const {
        // Writes just the header; extending the file then leaves a hole that reads as zero bytes,
        // which is silence in 16-bit PCM. Hundreds of megabytes of input therefore take next to no
        // disk space on file systems that support holes. The 44ull makes the sum 64 bits wide, so
        // a length close to 4 GiB does not wrap.
        write(name, wavgen::canonical_header(data_length));
        fs::resize_file(path(name), 44ull + data_length);
    }

    // Writes name.wav and compresses it quietly into name.tvo; returns the WAV.
    Bytes make_tvo(const std::string& wav_name, const Bytes& data, const Args& options = {}) {
        // The .tvo name is chosen by the program from `wav_name`, so "song.wav" leaves "song.tvo"
        // beside it. The WAV stays in the folder; tests that extract afterwards remove it first,
        // so that a restored file must come from the program.
        const Bytes wav = wavgen::canonical_wav(data);
        write(wav_name, wav);
        // Options go before the name, because after the first file argument the program takes
        // every argument as a file name.
        Args args = options;
        args.push_back(wav_name);
        const Result r = tolvo(args);
        // EXPECT is used rather than ASSERT because the function returns a value, and a failing
        // ASSERT needs a plain return. A failed compression is thus reported while the calling
        // test goes on.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "");
        return wav;
    }

    // Empty until SetUp has succeeded. Many tests delete and recreate this folder between cases,
    // so it has to be a folder that belongs to the test alone.
    fs::path dir_;
};

// GoogleTest uses the class named in TEST_F as the suite name, so an empty type per subject gives
// each its own suite to filter by while all share the folder handling of CliTest.
struct CliUsage : CliTest {};
struct CliOptions : CliTest {};
struct CliFileNames : CliTest {};
struct CliStdout : CliTest {};
struct CliProgress : CliTest {};
struct CliVerbose : CliTest {};
struct CliHeaders : CliTest {};
struct CliFrames : CliTest {};
struct CliFailures : CliTest {};
struct CliDelete : CliTest {};
struct CliOutputFiles : CliTest {};
struct CliSignals : CliTest {};
struct CliRecordings : CliTest {};
struct CliParallel : CliTest {};
struct CliConventions : CliTest {};

// ---- banner, usage and option values -------------------------------------------------

TEST_F(CliUsage, NoArgumentsPrintsBannerAndUsage) {
    const Result r = tolvo({});
    // Running without any argument counts as asking for help and succeeds. With options but no
    // file the same text comes with status 2, as the next test requires.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBannerAndUsage);
    EXPECT_EQ(r.err, "");
    int lines = 0;
    // Counts the newlines apart from the text comparison, so a mismatch shows at once whether
    // lines were added or lost.
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 4 + 47);
}

// Options but no file argument, including an option that needs a value and
// stands last: banner and usage without a message, status 2. With -s every
// word goes to standard error.
TEST_F(CliUsage, OptionsWithoutFileAreRefused) {
    struct Case {
        const char* name;
        Args args;
        bool on_stderr;
    };
    // An option that stands last without its value is answered like a missing file name, without a
    // message about the value. Only -s changes the stream, and it does so even when the option
    // after it is the incomplete one.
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
        // Both streams are checked, and the one that should stay quiet must be empty, so text sent
        // to both of them fails as well.
        EXPECT_EQ(r.out, c.on_stderr ? "" : kBannerAndUsage);
        EXPECT_EQ(r.err, c.on_stderr ? kBannerAndUsage : "");
    }
}

TEST_F(CliOptions, RejectedValuesPrintTheirMessage) {
    struct Case {
        const char* name;
        Args args;
        std::string message;
        bool on_stderr;
    };
    // The numbers sit just outside the limits: 63 below a smallest frame of 64, 257 above a
    // largest history of 256. "x64" is refused although it contains a valid number, since a number
    // has to come first. With -pr 9 and -en 0 together just the predictor message is expected, so
    // checking stops at the first refused value.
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
        // The input is present and valid, so finding song.wav alone afterwards proves that a
        // refused option ends the run before any file is coded. The extract cases name a song.tvo
        // that does not exist and still expect the message about the value, so options are checked
        // before files are opened.
        write("song.wav", wavgen::canonical_wav(pcm_data(400)));
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.on_stderr ? "" : c.message + kBannerAndUsage);
        EXPECT_EQ(r.err, c.on_stderr ? c.message + kBannerAndUsage : "");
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
        int encoder, predictor, k_history;
        uint32_t frame;
        int stereo;
    };
    // The predictor column is the value stored in the file, one above the number given to -pr: -pr
    // 0 gives 1, and the default 5 gives 6. Odd frame sizes lose one, 65 becoming 64 and 1025
    // becoming 1024. "100abc" counts as 100 and "2x" as 2, and when an option is repeated the
    // later value holds.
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
    // 8000 bytes are more than the largest frame in the table, 1024, so the length of the data
    // does not lower the frame size and the header shows what the option asked for.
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
        // A 24-byte header and at least one 4-byte word. It is an ASSERT because the lines below
        // take iterators into the first bytes and read at fixed offsets.
        ASSERT_GE(tvo.size(), 28u);
        EXPECT_EQ(as_text(Bytes(tvo.begin(), tvo.begin() + 4)), "TLVO");
        EXPECT_EQ(u16_at(tvo, 6), c.encoder);
        EXPECT_EQ(u16_at(tvo, 8), c.predictor);
        EXPECT_EQ(u16_at(tvo, 10), c.k_history);
        EXPECT_EQ(u32_at(tvo, 12), data.size());
        EXPECT_EQ(u32_at(tvo, 16), c.frame);
        EXPECT_EQ(u16_at(tvo, 20), c.stereo);

        const Result x = tolvo({"-s", "song.tvo"});
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.err, "");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
        // thousands of bytes of binary data. The same form is used for audio throughout.
        EXPECT_TRUE(x.out == as_text(wav)) << "restored data differs";
        fs::remove(path("song.wav"));
        fs::remove(path("song.tvo"));
    }
}

// ---- file names -------------------------------------------------------------------------

TEST_F(CliFileNames, ExtensionRule) {
    // One case describes a run from start to end: what is present before, the arguments, and the
    // one file that may be added. An empty `made` means that the folder must look the same after
    // the run as before it.
    struct Case {
        const char* name;
        Args args;         // the file arguments last
        std::string file;  // file present before the run
        bool compressed;   // `file` is a .tvo made from a WAV
        std::string out;   // expected standard output (with -p: up to the file name)
        int exit_code;
        std::string made;  // file the run must create ("" for none)
    };
    // The literal is split after \x9f because a hexadecimal escape takes in all hex digits that
    // follow, and the next letter, e, is one. In one piece it would read as \x9fe.
    const std::string utf8 = "gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xaa";
    // The extension is matched in lower case and at the end of the name, so "SONG.WAV" and
    // "song.wav.bak" are refused, while ".wav" alone is accepted and gives ".tvo". The dot in
    // "dir.old/song" belongs to the folder and does not count. The name with %s and %n checks that
    // file names are printed as they are and not used as a format string.
    const Case cases[] = {
        {"SONG.WAV", {"SONG.WAV"}, "SONG.WAV", false, kWavNameMessage, 2, ""},
        {"song.wav.bak", {"song.wav.bak"}, "song.wav.bak", false, kWavNameMessage, 2, ""},
        {"song without dot", {"song"}, "song", false, kWavNameMessage, 2, ""},
        {"song without dot, -x", {"-x", "song"}, "song", false, kTvoNameMessage, 2, ""},
        {"song.tvo in compress mode", {"song.tvo"}, "song.tvo", true, kWavNameMessage, 2, ""},
        {"song.wav in extract mode", {"-x", "song.wav"}, "song.wav", false, kTvoNameMessage, 2, ""},
        {"SONG.TVO", {"-x", "SONG.TVO"}, "SONG.TVO", false, kTvoNameMessage, 2, ""},
        {"dir.old/song.wav", {"dir.old/song.wav"}, "dir.old/song.wav", false, "", 0, "dir.old/song.tvo"},
        {"dir.old/song", {"dir.old/song"}, "dir.old/song", false, kWavNameMessage, 2, ""},
        {"dir.old/song.tvo, -x", {"-x", "dir.old/song.tvo"}, "dir.old/song.tvo", true, "", 0, "dir.old/song.wav"},
        {"dir.old/song, -x", {"-x", "dir.old/song"}, "dir.old/song", false, kTvoNameMessage, 2, ""},
        {".wav", {".wav"}, ".wav", false, "", 0, ".tvo"},
        {".tvo, -x", {"-x", ".tvo"}, ".tvo", true, "", 0, ".wav"},
        {"a.b.tvo, -x", {"-x", "a.b.tvo"}, "a.b.tvo", true, "", 0, "a.b.wav"},
        {"spaces", {"my song.wav"}, "my song.wav", false, "", 0, "my song.tvo"},
        {"spaces, -x", {"-x", "my song.tvo"}, "my song.tvo", true, "", 0, "my song.wav"},
        {"UTF-8", {utf8 + ".wav"}, utf8 + ".wav", false, "", 0, utf8 + ".tvo"},
        {"UTF-8, -x", {"-x", utf8 + ".tvo"}, utf8 + ".tvo", true, "", 0, utf8 + ".wav"},
        {"percent signs", {"-p", "100%s%n.wav"}, "100%s%n.wav", false,
         kBanner + "\nEncoding file: 100%s%n.wav\n", 0, "100%s%n.tvo"},
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        fs::create_directory(path("dir.old"));
        if (c.compressed) {
            // Swaps the last three characters: "dir.old/song.tvo" comes from compressing
            // "dir.old/song.wav". It works for ".tvo" too, where the part before the extension is
            // empty.
            const std::string source = c.file.substr(0, c.file.size() - 3) + "wav";
            make_tvo(source, pcm_data(4000));
            // Without the source in the folder, the WAV expected after extraction can only have
            // been written by the run under test.
            fs::remove(path(source));
        } else {
            write(c.file, wav);
        }
        // Taken after the setup, so the expected result is this list plus the one new name, and
        // the empty folder dir.old is accounted for.
        const std::set<std::string> before = tree(dir_);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        std::string out = c.out;
        // The compression line depends on the size of the .tvo, which is known only after the run.
        // The exists() test comes first because file_size throws when the file is not there, which
        // would hide the comparisons below.
        if (c.args.front() == "-p" && exists(c.made)) {
            out += compression_line(fs::file_size(path(c.made)), 4000) + "\nTotal elapsed time: 0:00\n";
        }
        EXPECT_EQ(steady(r, r.out), out);
        EXPECT_EQ(r.err, "");
        std::set<std::string> expected = before;
        if (!c.made.empty()) expected.insert(c.made);
        EXPECT_EQ(tree(dir_), expected);
        if (!c.made.empty() && c.compressed) {
            EXPECT_TRUE(read(c.made) == wav);
        }
    }
}

// A name as long as the folder allows works in both directions: the output
// name has the same length, so nothing stands in the way of writing it.
TEST_F(CliFileNames, LongestNameTheFolderAllows) {
    // pathconf returns -1 when there is no limit or on an error, and the test is skipped in both
    // cases. With the common limit of 255 the stem has 251 letters, and the four characters of the
    // extension fill the name exactly. A temporary name made by adding to the output name would be
    // too long here.
    const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
    if (name_max < 16 || name_max > 4096) GTEST_SKIP() << "no usable name limit";
    const std::string stem(static_cast<size_t>(name_max) - 4, 'n');
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "-x" : "compress");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string input = stem + (extract ? ".tvo" : ".wav");
        const std::string output = stem + (extract ? ".wav" : ".tvo");
        if (extract) {
            // The .tvo is made under a short name and then renamed, so the extraction half does
            // not depend on compression coping with the long name.
            make_tvo("short.wav", pcm_data(4000));
            fs::remove(path("short.wav"));
            fs::rename(path("short.tvo"), path(input));
        } else {
            write(input, wav);
        }
        const Result r = extract ? tolvo({"-x", input}) : tolvo({input});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        // The extra brackets keep the commas of the braced list together; without them the
        // preprocessor would split it into several macro arguments.
        EXPECT_EQ(tree(dir_), (std::set<std::string>{input, output}));
        if (extract && exists(output)) {
            EXPECT_TRUE(read(output) == wav);
        }
    }
}

// Files before a refused name stay processed, files after it are untouched;
// after the first file argument every argument is a file name.
TEST_F(CliFileNames, RefusedNameStopsTheRun) {
    struct Case {
        const char* name;
        Args args;
        std::set<std::string> made;
        std::string out;
    };
    // The status is 2 even though a file was finished, and its output stays. In "a.wav -p" the
    // word -p comes after a file and is refused as a name without .wav, so neither the banner nor
    // the progress text appears.
    const Case cases[] = {
        {"good.wav bad.txt other.wav", {"good.wav", "bad.txt", "other.wav"}, {"good.tvo"}, kWavNameMessage},
        {"a.wav -p", {"a.wav", "-p"}, {"a.tvo"}, kWavNameMessage},
        {"a.wav -x other.wav", {"a.wav", "-x", "other.wav"}, {"a.tvo"}, kWavNameMessage},
        {"-x good.tvo bad.wav other.tvo", {"-x", "good.tvo", "bad.wav", "other.tvo"}, {"good.wav"},
         kTvoNameMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const Bytes data = pcm_data(2000);
        // All four WAV files exist in each case, so an expected name that is not made shows that
        // the run stopped, and not that there was nothing to do.
        for (const char* n : {"good", "other", "a", "bad"}) write(std::string(n) + ".wav", wavgen::canonical_wav(data));
        write("bad.txt", {'h', 'i', '\n'});
        // For extraction, good and other are turned into .tvo files and their WAVs removed.
        // bad.wav stays, so it is refused for its extension and not because it is missing.
        if (c.args.front() == "-x") {
            make_tvo("good.wav", data);
            make_tvo("other.wav", data);
            fs::remove(path("good.wav"));
            fs::remove(path("other.wav"));
        }
        const std::set<std::string> before = tree(dir_);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        std::set<std::string> expected = before;
        expected.insert(c.made.begin(), c.made.end());
        EXPECT_EQ(tree(dir_), expected);
    }
}

// ---- -s: WAV data on standard output, every message on standard error ----------

TEST_F(CliStdout, ExtractionWritesOnlyTheWav) {
    struct Case {
        const char* name;
        Args options;
        size_t data_bytes;
    };
    // The extract options come in any order with -s, and -p, -v and -h add nothing to either
    // stream. -d leaves the .tvo alone. The lengths 1001 and 3 are not multiples of the 4 bytes of
    // a stereo pair, so the loose bytes at the end have to come back too.
    const Case cases[] = {
        {"-s", {"-s"}, 40000},
        {"-x -s", {"-x", "-s"}, 40000},
        {"-s -x", {"-s", "-x"}, 40000},
        {"-s with -p -v -h -d", {"-s", "-p", "-v", "-h", "-d"}, 40000},
        {"coding options ignored", {"-s", "-pr", "0", "-fr", "4096", "-en", "1", "-ns"}, 40000},
        {"data not whole pairs", {"-s"}, 1001},
        {"3 bytes of data", {"-s"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wav = make_tvo("song.wav", pcm_data(c.data_bytes));
        // With the WAV gone, a run that wrote a file instead of using standard output would show
        // up as an extra name.
        fs::remove(path("song.wav"));
        Args args = c.options;
        args.push_back("song.tvo");
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), wav.size());
        EXPECT_TRUE(r.out == as_text(wav)) << "standard output is not the original WAV";
        EXPECT_EQ(tree(dir_), std::set<std::string>{"song.tvo"});
    }
}

TEST_F(CliStdout, MessagesGoToStandardError) {
    struct Case {
        const char* name;
        Args args;
        std::string err;
        int exit_code;
        std::set<std::string> after;
    };
    // The column `after` also drives the setup: other.wav and song.wav.tvo are created when they
    // are listed there. "-s -x other.tvo x.tvo" names a file that does not exist and still expects
    // the message about one file at a time, so the count is checked before anything is opened.
    // With -s -c -p neither the banner nor the closing statistics are expected.
    const Case cases[] = {
        {"-s -c compresses", {"-s", "-c", "song.wav"}, "", 0, {"song.wav", "song.tvo", "other.tvo"}},
        {"-s -c -p", {"-s", "-c", "-p", "song.wav"}, "\nEncoding file: song.wav\n", 0,
         {"song.wav", "song.tvo", "other.tvo"}},
        {"-s -c two files", {"-s", "-c", "song.wav", "other.wav"}, "", 0,
         {"song.wav", "song.tvo", "other.tvo", "other.wav"}},
        {"-s with two files", {"-s", "other.tvo", "other.tvo"}, kOneToStdout, 2, {"song.wav", "other.tvo"}},
        {"-s -x with two files", {"-s", "-x", "other.tvo", "x.tvo"}, kOneToStdout, 2, {"song.wav", "other.tvo"}},
        {"-s bad name", {"-s", "song.wav"}, kTvoNameMessage, 2, {"song.wav", "other.tvo"}},
        {"-s -c bad name", {"-s", "-c", "other.tvo"}, kWavNameMessage, 2, {"song.wav", "other.tvo"}},
        {"-s missing file", {"-s", "missing.tvo"}, failure("Can't open file: missing.tvo!"), 1,
         {"song.wav", "other.tvo"}},
        {"-s -c missing file", {"-s", "-c", "missing.wav"}, failure("Can't open file: missing.wav!"), 1,
         {"song.wav", "other.tvo"}},
        {"-s corrupt file", {"-s", "song.wav.tvo"}, failure("File does not contain a TLVO header!"), 1,
         {"song.wav", "other.tvo", "song.wav.tvo"}},
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        // other.tvo is present in each case, so the runs that compress other.wav have to replace
        // an existing output.
        make_tvo("other.wav", pcm_data(4000));
        fs::remove(path("other.wav"));
        write("song.wav", wav);
        if (c.after.count("other.wav")) write("other.wav", wav);
        // A WAV stored under a .tvo name passes the rule on extensions and then fails on its first
        // bytes, which is the failure wanted here.
        if (c.after.count("song.wav.tvo")) write("song.wav.tvo", wav);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(steady(r, r.err), c.err);
        EXPECT_EQ(tree(dir_), c.after);
        EXPECT_TRUE(read("song.wav") == wav);
    }
}

// Standard output carries the WAV file only; compressing with -s writes none,
// so even the -h print of the input's header must stay off it.
TEST_F(CliStdout, HeaderPrintWhileCompressingStaysOffStandardOutput) {
    write("song.wav", wavgen::canonical_wav(pcm_data(4000)));
    const Result r = tolvo({"-s", "-c", "-h", "song.wav"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Two outcomes are accepted: no header at all, or the complete one on standard error. Any
    // other text there fails.
    EXPECT_TRUE(r.err.empty() || r.err == wav_header_print(4000)) << r.err;
    EXPECT_TRUE(exists("song.tvo"));
}

// A write failure on standard output is a failed file.
// A standard output that was closed at the start is nowhere to extract to:
// the run fails before it reads anything, where success would let a script
// remove the .tvo.
TEST_F(CliStdout, ClosedStandardOutputFailsTheRun) {
    make_tvo("song.wav", pcm_data(40000));
    child::Options o;
    // Descriptor 1 does not exist in the child at all. That differs from a stream whose writes
    // fail, which the next test covers, and it gets its own message without the usual closing
    // sentence.
    o.closed_fds = {1};
    const child::Outcome r = child::run(dir_, {"-s", "song.tvo"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Tolvo can't extract to stdout: it is closed!\n");
    // song.wav is the one make_tvo left behind. The .tvo still being there is the point: it holds
    // the only copy if a script deletes the WAV.
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
    // Closed, standard output is no fault of a run that does not write to it.
    o.closed_fds = {1};
    EXPECT_EQ(child::run(dir_, {"-x", "song.tvo"}, o).exit_code, 0);
}

TEST_F(CliStdout, FullDeviceFailsTheFile) {
    make_tvo("song.wav", pcm_data(40000));
    // /dev/full is a Linux device that opens normally and answers each write with "no space left",
    // so the error arises during output and not at the start. Systems without it skip the test.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    child::Options o;
    o.stdout_fd = full;
    const child::Started started = child::start(dir_, {"-s", "song.tvo"}, o);
    // The child has its own copy of the descriptor by now. Closing this one before the ASSERT
    // means that an early return does not leak it.
    close(full);
    ASSERT_GT(started.pid, 0);
    const child::Outcome r = child::finish(started);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("Error writing to standard output!"));
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
}

// ---- -p -------------------------------------------------------------------------------

// A 4000-byte file is one block: the progress line can only appear when the
// clock allows it, and is removed by pattern (see the top of this file).
TEST_F(CliProgress, LayoutInBothDirections) {
    const Bytes data = pcm_data(4000);
    const Bytes wav = wavgen::canonical_wav(data);
    write("a.wav", wav);
    write("b.wav", wav);

    const Result one = tolvo({"-p", "a.wav"});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.err, "");
    // Read between the runs because the percentage in the expected text is worked out from it.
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
    // 64 << 20 is 67108864 bytes, about six minutes of CD audio. The sparse file keeps the test
    // cheap on disk while the program still has every sample to code, which gives its progress
    // line time to appear.
    write_sparse_silence("big.wav", 64u << 20);
    const std::string zeros =
        "Low Pd mid: 0\tHigh Pd mid: 0\tAverage Pd mid:     0.000\n"
        "Low Pd ave: 0\tHigh Pd ave: 0\tAverage Pd ave:     0.000\n"
        "Low K mid : 0\t\tHigh K mid : 0\t\tAverage K mid :     0.000\n"
        "Low K ave : 0\t\tHigh K ave : 0\t\tAverage K ave :     0.000";
    const Result c = tolvo({"-v", "big.wav"});
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.err, "");
    // The statistics start directly behind the compression line, without a newline between them,
    // and are followed by the elapsed time. When extracting there is no compression line, so they
    // come right after the file name.
    EXPECT_EQ(steady(c, c.out), kBanner + "\nEncoding file: big.wav\n" +
                                    compression_line(fs::file_size(path("big.tvo")), 64u << 20) + zeros +
                                    "\nTotal elapsed time: 0:00\n");
    fs::remove(path("big.wav"));
    const Result x = tolvo({"-x", "-v", "big.tvo"});
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(steady(x, x.out), kBanner + "\nDecoding file: big.tvo\n" + zeros + "\nTotal elapsed time: 0:00\n");
    // Just the size is compared. Reading 64 MiB back is avoided, and the zero statistics above
    // already show that what was decoded is silence.
    EXPECT_EQ(fs::file_size(path("big.wav")), 44u + (64u << 20));
}

// ---- -v --------------------------------------------------------------------------------

// newK of a magnitude: 0 for 0, 1 and 2, otherwise floor(log2(m - 1)).
int new_k(int m) { return m <= 2 ? 0 : std::bit_width(static_cast<unsigned>(m - 1)) - 1; }

// Collects one column of the -v statistics. low and high follow the signed values, while the
// average is taken over magnitudes: adding -5 and 3 gives low -5, high 3 and an average of 4.000,
// not -1.
struct Figures {
    int low = 0, high = 0;
    double sum = 0, count = 0;
    void add(int v, int magnitude) {
        // The first value sets both ends. Starting from the initial 0 instead would report a high
        // of 0 for a column of negative values only, which is what the left channel in
        // StatisticsInBothDirections produces.
        if (count == 0) low = high = v;
        low = std::min(low, v);
        high = std::max(high, v);
        sum += magnitude;
        count += 1;
    }
    // With nothing added it returns 0.0 instead of dividing by zero, matching the 0.000 the
    // program prints for a stream without data.
    double average() const { return count ? sum / count : 0.0; }
};

// The statistics lines for samples coded with -ns -pr 0, where every residual
// is the negated sample value.
std::string statistics(const std::vector<int16_t>& samples, int encoder) {
    // Walks the interleaved samples, left at even and right at odd positions; the loop condition
    // leaves out a last sample without a partner. The mid columns describe the left channel and
    // the ave columns the right.
    Figures pd_mid, pd_ave, k_mid, k_ave;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        const int left = samples[i], right = samples[i + 1];
        // A left sample of 100 is entered as -100 with magnitude 100. Low and high therefore come
        // out as the negated highest and lowest samples, while the average does not depend on the
        // sign.
        pd_mid.add(-left, std::abs(left));
        pd_ave.add(-right, std::abs(right));
        // K is a function of the magnitude: for 5 it is bit_width(4) - 1 = 2, for 3 it is 1, and
        // for 0, 1 and 2 it is 0. With encoder 1 both channels share a single K, so the next line
        // adds the right channel to the same column and the average runs over twice as many
        // values.
        k_mid.add(new_k(std::abs(left)), new_k(std::abs(left)));
        (encoder == 1 ? k_mid : k_ave).add(new_k(std::abs(right)), new_k(std::abs(right)));
    }
    std::string text =
        format("Low Pd mid: %d\tHigh Pd mid: %d\tAverage Pd mid: %9.3f\n", pd_mid.low, pd_mid.high,
               pd_mid.average()) +
        format("Low Pd ave: %d\tHigh Pd ave: %d\tAverage Pd ave: %9.3f\n", pd_ave.low, pd_ave.high,
               pd_ave.average());
    // The single-K layout has one line in place of two and other spacing. In neither layout does
    // the last line end with a newline; the caller adds it together with the elapsed time.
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
    // abs() + 1 makes each left sample at least 1, so all left residuals are negative and neither
    // end of that column is 0. Figures that wrongly start from 0 would then be noticed.
    for (size_t i = 0; i < samples.size(); i += 2) samples[i] = static_cast<int16_t>(std::abs(samples[i]) + 1);
    const Bytes wav = wavgen::canonical_wav(wavgen::pcm_bytes(samples));
    const uint32_t data_length = static_cast<uint32_t>(samples.size() * 2);

    for (int encoder : {1, 2, 3}) {
        SCOPED_TRACE("encoder " + std::to_string(encoder));
        write("a.wav", wav);
        // -ns -pr 0 turns off stereo coding and prediction, which makes the residuals computable
        // from the samples alone. With other options statistics() would not describe the stream.
        const Result c = tolvo({"-v", "-ns", "-pr", "0", "-en", std::to_string(encoder), "a.wav"});
        EXPECT_EQ(c.exit_code, 0);
        EXPECT_EQ(c.err, "");
        const std::string stats = statistics(samples, encoder);
        EXPECT_EQ(steady(c, c.out), kBanner + "\nEncoding file: a.wav\n" +
                                         compression_line(fs::file_size(path("a.tvo")), data_length) +
                                         stats + "\nTotal elapsed time: 0:00\n");

        fs::remove(path("a.wav"));
        // The options are not repeated: the decoder takes them from the header and has to arrive
        // at the same figures as the encoder did.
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
        // Compressing a WAV without data is refused, so such a stream is put together by hand.
        // With the 4 zero bytes added below, the file has 24 + 4 = 28 bytes.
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
        // Extraction still has to write a complete 44-byte header announcing 0 bytes of data, not
        // an empty file.
        EXPECT_TRUE(read("empty.wav") == wavgen::canonical_wav({}));
    }
}

// ---- -h ---------------------------------------------------------------------------------

TEST_F(CliHeaders, WavHeaderWhenCompressing) {
    struct Case {
        const char* name;
        Bytes wav;
        std::string print;
    };
    const Bytes data = pcm_data(400);
    wavgen::FmtChunk fmt18;
    fmt18.length = 18;
    // The RIFF lengths can be added up: 4 for "WAVE", 8 + 18 for the longer fmt chunk and 8 + 400
    // for the data make 438. With a LIST chunk of 10, an extensible fmt of 40 and a fact chunk of
    // 4 bytes it is 4 + 18 + 48 + 12 + 408 = 490. The extra chunks do not appear in the print.
    const Case cases[] = {
        {"4000 bytes", wavgen::canonical_wav(pcm_data(4000)), wav_header_print(4000)},
        {"1001 bytes", wavgen::canonical_wav(pcm_data(1001)), wav_header_print(1001)},
        {"3 bytes", wavgen::canonical_wav(pcm_data(3)), wav_header_print(3)},
        {"fmt of 18 bytes", wavgen::WavBuilder().fmt(fmt18).data(data).bytes(),
         wav_header_print(400, 438, 18)},
        {"extensible, LIST and fact chunks",
         wavgen::WavBuilder()
             .chunk("LIST", Bytes(10, 0))
             .fmt(wavgen::FmtChunk::extensible())
             .chunk("fact", {1, 2, 3, 4})
             .data(data)
             .bytes(),
         wav_header_print(400, 490, 40, -2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("song.wav", c.wav);
        const Result r = tolvo({"-h", "song.wav"});
        EXPECT_EQ(r.exit_code, 0);
        // -h alone brings the banner but neither the file name nor any statistics; those need -p.
        EXPECT_EQ(r.out, kBanner + c.print);
        EXPECT_EQ(r.err, "");
    }
    // With -p the header follows the file name.
    write("song.wav", wavgen::canonical_wav(pcm_data(3)));
    const Result p = tolvo({"-h", "-p", "song.wav"});
    EXPECT_EQ(steady(p, p.out), kBanner + "\nEncoding file: song.wav\n" + wav_header_print(3) +
                                    compression_line(fs::file_size(path("song.tvo")), 3) +
                                    "\nTotal elapsed time: 0:00\n");
}

TEST_F(CliHeaders, TolvoHeaderWhenExtracting) {
    struct Case {
        const char* name;
        Args compress_options;
        Args extract_options;
        TvoFields fields;
    };
    // The predictor is given as printed, so the default is 5 here. A frame of 5001 is first
    // limited to the 4000 bytes of data, and 4000 is already even. In the last case the options
    // given to -x contradict the file, and the print must show what the file says.
    const Case cases[] = {
        {"defaults", {}, {}, {3, 5, 32, 4000, 1024, 1}},
        {"all coding options", {"-en", "2", "-pr", "3", "-kh", "7", "-fr", "300", "-ns"}, {},
         {2, 3, 7, 4000, 300, 0}},
        {"frame above the data", {"-en", "1", "-pr", "0", "-fr", "5001"}, {}, {1, 0, 32, 4000, 4000, 1}},
        {"options ignored when extracting", {}, {"-pr", "0", "-fr", "4096", "-en", "1", "-kh", "9", "-ns"},
         {3, 5, 32, 4000, 1024, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wav = make_tvo("song.wav", pcm_data(4000), c.compress_options);
        fs::remove(path("song.wav"));
        Args args = {"-x", "-h"};
        // The extra options stand between -h and the name, since anything after the name would be
        // taken as another file.
        args.insert(args.end(), c.extract_options.begin(), c.extract_options.end());
        args.push_back("song.tvo");
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kBanner + tvo_header_print(c.fields));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read("song.wav") == wav);
    }
}

// ---- frame size carried through a run ---------------------------------------------------

// The frame size of a file is max(64, min(frame, data bytes)) made even, and
// it stays for the later files of the run; every file restores exactly.
TEST_F(CliFrames, ShortFilesLowerTheFrameForTheRun) {
    struct Case {
        const char* name;
        Args options;
        std::vector<uint32_t> lengths;
        std::vector<uint32_t> frames;
    };
    // Traced with the rule above: 1001 bytes lower 1024 to 1001, made even 1000, and the 8000-byte
    // file after it keeps 1000. 3 bytes give the minimum of 64, which then stays. With -fr 5000,
    // 4002 bytes give 4002, and 4001 bytes after that give 4001, made even 4000. A long file coded
    // first is not affected by a short one after it.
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
        // All files of a case go into one run, because the frame size is carried from file to file
        // within a run and would start afresh in the next.
        Args args = c.options, extract = {"-x"};
        std::vector<Bytes> wavs;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string name = format("f%zu", i);
            // Each file gets its own seed, so files of the same length still differ, and outputs
            // mixed up between them would be noticed.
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
            EXPECT_EQ(u32_at(tvo, 12), c.lengths[i]) << name;
            EXPECT_EQ(u32_at(tvo, 16), c.frames[i]) << name;
            // Removed so that the comparison after extraction reads a file the program wrote, and
            // not the original.
            fs::remove(path(name + ".wav"));
        }
        const Result x = tolvo(extract);
        EXPECT_EQ(x.exit_code, 0);
        EXPECT_EQ(x.out + x.err, "");
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string name = format("f%zu", i) + ".wav";
            ASSERT_TRUE(exists(name)) << name;
            EXPECT_TRUE(read(name) == wavs[i]) << name << " does not restore exactly";
        }
    }
}

// ---- failures ---------------------------------------------------------------------------

// Extraction failures: status 1, the message, no song.wav made, an existing
// song.wav unchanged, and nothing else left in the directory.
TEST_F(CliFailures, ExtractionFailureLeavesNoOutput) {
    // Noise compresses poorly, so the stream spans several reads.
    const Bytes wav = wavgen::canonical_wav(noise_data(20000));
    write("source.wav", wav);
    ASSERT_EQ(tolvo({"source.wav"}).exit_code, 0);
    const Bytes good = read("source.tvo");
    fs::remove(path("source.wav"));
    fs::remove(path("source.tvo"));
    // 20000 pairs are 80000 bytes of audio. Cases below cut the stream in half or take 4003 bytes
    // off its end, and they need this much left to test a failure in the middle of reading.
    ASSERT_GT(good.size(), 40000u);

    struct Case {
        const char* name;
        std::optional<Bytes> tvo;  // song.tvo, or none
        std::string message;
    };
    // A genuine 24-byte header followed by 4096 zero bytes. The header promises far more audio
    // than zeros can stand for, and the run has to notice the damage in the bits themselves before
    // it runs out of input.
    Bytes zeros = Bytes(good.begin(), good.begin() + 24);
    zeros.resize(24 + 4096, 0);
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    // The header is well formed except for a frame of 32, below the minimum of 64. The bytes after
    // it keep the file from failing as "header only".
    Bytes bad_frame = tolvo_header(3, 6, 32, 4000, 32, 1);
    bad_frame.resize(bad_frame.size() + 64, 0xFF);
    // The first cut keeps half of the stream in whole words: for a file of 80024 bytes, 24 + 4 *
    // 10000 = 40024. The second takes off 4003 bytes, which is 1000 words and 3 bytes, and so ends
    // inside a word. A file that stops right after the header has its own message, without the
    // leading "In".
    const Case cases[] = {
        {"truncated stream", Bytes(good.begin(), good.begin() + 24 + 4 * ((good.size() - 24) / 8)),
         "In Error reading from song.tvo!"},
        {"truncated inside a word", Bytes(good.begin(), good.end() - 4003), "In Error reading from song.tvo!"},
        {"header only", Bytes(good.begin(), good.begin() + 24), "Error reading from song.tvo!"},
        {"23 bytes", Bytes(good.begin(), good.begin() + 23),
         "This file is not long enough to contain a Tolvo header!"},
        {"empty file", Bytes{}, "This file is not long enough to contain a Tolvo header!"},
        {"corrupt stream", zeros, "The compressed stream of song.tvo is corrupt!"},
        {"bad magic", bad_magic, "File does not contain a TLVO header!"},
        {"frame size 32 in mode 6", bad_frame, "Invalid Frame Size: 32."},
        {"no such file", std::nullopt, "Can't open file: song.tvo!"},
    };
    const Bytes existing = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    // Variants: -x, -x over an existing song.wav, and -s (the message on
    // standard error; what WAV data went out before the failure is not
    // checked).
    enum Variant { kExtract, kOverExisting, kToStdout };
    for (const Case& c : cases) {
        // Each kind of damage goes through all three variants, because removing a partly written
        // file, keeping an older one and writing straight to standard output clean up in different
        // ways.
        for (const Variant v : {kExtract, kOverExisting, kToStdout}) {
            const bool with_existing = v == kOverExisting;
            SCOPED_TRACE(std::string(c.name) + (v == kOverExisting ? ", existing song.wav"
                                                : v == kToStdout   ? ", -s"
                                                                   : ""));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            std::set<std::string> expected;
            if (c.tvo) {
                write("song.tvo", *c.tvo);
                expected.insert("song.tvo");
            }
            if (with_existing) {
                write("song.wav", existing);
                expected.insert("song.wav");
            }
            const Result r = tolvo({v == kToStdout ? "-s" : "-x", "song.tvo"});
            EXPECT_EQ(r.exit_code, 1);
            if (v == kToStdout) {
                EXPECT_EQ(r.err, failure(c.message));
                // Part of the WAV may already have gone out, so standard output is not required to
                // be empty; the message must not be mixed into it, though.
                EXPECT_EQ(r.out.find(c.message), std::string::npos);
            } else {
                EXPECT_EQ(r.out, failure(c.message));
                EXPECT_EQ(r.err, "");
            }
            // Holds the input and, where there was one, the old song.wav, so a temporary file left
            // by the failed run would be an extra name.
            EXPECT_EQ(tree(dir_), expected);
            if (with_existing && exists("song.wav")) {
                EXPECT_TRUE(read("song.wav") == existing);
            }
        }
    }
}

// Compression failures, and an output that would be the input itself: status
// 1, the message, an existing song.tvo unchanged, nothing else left.
TEST_F(CliFailures, CompressionFailureLeavesNoOutput) {
    struct Case {
        const char* name;
        std::function<void(CliFailures&)> setup;  // makes song.wav and song.tvo
        std::string message;
        std::set<std::string> after;
        bool opened = true;  // song.wav could be opened, so -p names it first
    };
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    const Bytes sentinel = {'o', 'l', 'd', '\n'};
    // A WAV whose data chunk claims more bytes than it holds.
    const auto short_data = [&](size_t present, uint32_t claimed) {
        // The inner lambda copies what it uses, because the lengths are parameters of the outer
        // one and no longer exist when the setup is run from the loop.
        return [=](CliFailures& t) {
            Bytes short_wav = wavgen::canonical_wav(pcm_data(present));
            // Bytes 40 to 43 of the canonical header hold the data length, low byte first. Just
            // the claim is changed; the file keeps the bytes it has.
            for (int i = 0; i < 4; ++i) short_wav[40 + i] = static_cast<uint8_t>(claimed >> (8 * i));
            t.write("song.wav", short_wav);
            t.write("song.tvo", sentinel);
        };
    };
    // A unit is one 16-bit sample, and the number counts those found in the frame where the data
    // ended, not in the whole file.
    const auto short_message = [](int units) {
        return "Error: read " + std::to_string(units) +
               " units out of 1024 units.\n Error Reading PCM stream. Short Block count. Your WAV file is\n "
               "corrupt and is not as long as it should be.";
    };
    // The unit counts follow from the lengths. 1000 bytes are 500 units. 5000 bytes are 2500,
    // which is two full frames of 1024 and 452 in the third. 70000 bytes are 35000, which is 34
    // full frames, 34816 units, and 184 more.
    const Case cases[] = {
        {"short data chunk", short_data(1000, 4000), short_message(500), {"song.wav", "song.tvo"}},
        // Frames are read many at a time; the message still names the frame
        // where the data ends: here the third, then one in a later read.
        {"data ending in a later frame", short_data(5000, 40000), short_message(452), {"song.wav", "song.tvo"}},
        {"data ending after the first read", short_data(70000, 80000), short_message(184),
         {"song.wav", "song.tvo"}},
        {"mono",
         [&](CliFailures& t) {
             wavgen::FmtChunk mono;
             mono.channels = 1;
             t.write("song.wav", wavgen::WavBuilder().fmt(mono).data(pcm_data(400)).bytes());
             t.write("song.tvo", sentinel);
         },
         "This is a Mono WAV file. Tolvo can only compress stereo files.", {"song.wav", "song.tvo"}},
        {"no data",
         [&](CliFailures& t) {
             t.write("song.wav", wavgen::canonical_wav({}));
             t.write("song.tvo", sentinel);
         },
         "WAV file contains NO PCM data!", {"song.wav", "song.tvo"}},
        {"no such file", [&](CliFailures& t) { t.write("song.tvo", sentinel); }, "Can't open file: song.wav!",
         {"song.tvo"}, false},
        {"song.tvo a hard link to song.wav",
         [&](CliFailures& t) {
             t.write("song.wav", wav);
             fs::create_hard_link(t.path("song.wav"), t.path("song.tvo"));
         },
         "Can't write song.tvo: it is the input file song.wav itself!", {"song.wav", "song.tvo"}},
        {"song.tvo a symlink to song.wav",
         [&](CliFailures& t) {
             t.write("song.wav", wav);
             fs::create_symlink("song.wav", t.path("song.tvo"));
         },
         "Can't write song.tvo: it is the input file song.wav itself!", {"song.wav", "song.tvo"}},
    };
    for (const Case& c : cases) {
        for (const bool progress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (progress ? ", -p" : ""));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            c.setup(*this);
            // Each setup creates song.tvo, so the link count can be read. A linked song.tvo is the
            // input under a second name and does not hold the sentinel; for it, the comparison of
            // song.wav is the check that matters.
            const bool linked = fs::is_symlink(path("song.tvo")) || fs::hard_link_count(path("song.tvo")) > 1;
            const Bytes before_wav = exists("song.wav") ? read("song.wav") : Bytes{};
            const Result r = progress ? tolvo({"-p", "song.wav"}) : tolvo({"song.wav"});
            EXPECT_EQ(r.exit_code, 1);
            // With -p the banner is printed before the input is opened and the file name after it.
            // A song.wav that does not exist therefore gives the banner alone in front of the
            // failure.
            const std::string lead =
                progress ? kBanner + (c.opened ? "\nEncoding file: song.wav\n" : "") : std::string();
            EXPECT_EQ(steady(r, r.out), lead + failure(c.message));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(tree(dir_), c.after);
            if (exists("song.wav")) {
                EXPECT_TRUE(read("song.wav") == before_wav);
            }
            if (!linked) {
                EXPECT_TRUE(read("song.tvo") == sentinel);
            }
        }
    }
}

// Extracting onto the input itself is refused before anything is written.
TEST_F(CliFailures, ExtractionOntoTheInputIsRefused) {
    for (const bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symlink" : "hard link");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        make_tvo("song.wav", pcm_data(4000));
        fs::remove(path("song.wav"));
        const Bytes tvo = read("song.tvo");
        if (symbolic) {
            // The target is relative and resolves from the folder of the link, which is the folder
            // song.tvo is in.
            fs::create_symlink("song.tvo", path("song.wav"));
        } else {
            fs::create_hard_link(path("song.tvo"), path("song.wav"));
        }
        const Result r = tolvo({"-x", "song.tvo"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, failure("Can't write song.wav: it is the input file song.tvo itself!"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
        // The name song.wav still being there is not enough: both names lead to the same data, so
        // writing through the output name would have damaged the only copy.
        EXPECT_TRUE(read("song.tvo") == tvo);
    }
}

// An error ends the run: later files are not looked at.
TEST_F(CliFailures, ErrorStopsLaterFiles) {
    const Bytes wav = wavgen::canonical_wav(pcm_data(2000));
    write("a.wav", wav);
    write("c.wav", wav);
    // b.wav does not exist. The result for a.wav stays, and c.wav, though valid, must have no
    // output.
    const Result r = tolvo({"a.wav", "b.wav", "c.wav"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, failure("Can't open file: b.wav!"));
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"a.wav", "a.tvo", "c.wav"}));
}

// ---- -d ---------------------------------------------------------------------------------

TEST_F(CliDelete, InputGoesOnlyAfterASuccess) {
    const Bytes wav = wavgen::canonical_wav(pcm_data(40000));
    struct Case {
        const char* name;
        Args args;
        std::function<void(CliDelete&)> setup;
        int exit_code;
        std::string out;
        std::set<std::string> after;
    };
    // In the blocked case a folder has the name of the output, so coding succeeds and the last
    // step, moving the file into place, fails with EISDIR. The WAV has to survive that, which
    // shows that the deletion waits until the output has its final name.
    const Case cases[] = {
        {"one file", {"-d", "song.wav"}, [&](CliDelete& t) { t.write("song.wav", wav); }, 0, "", {"song.tvo"}},
        {"two files",
         {"-d", "song.wav", "other.wav"},
         [&](CliDelete& t) {
             t.write("song.wav", wav);
             t.write("other.wav", wav);
         },
         0, "", {"song.tvo", "other.tvo"}},
        {"output blocked by a directory",
         {"-d", "song.wav"},
         [&](CliDelete& t) {
             t.write("song.wav", wav);
             fs::create_directory(t.path("song.tvo"));
         },
         1, failure(std::string("Can't put song.tvo in place: ") + std::strerror(EISDIR) + "!"),
         {"song.wav", "song.tvo"}},
        {"extract mode deletes nothing",
         {"-d", "-x", "song.tvo"},
         [&](CliDelete& t) {
             t.make_tvo("song.wav", pcm_data(40000));
             fs::remove(t.path("song.wav"));
         },
         0, "", {"song.tvo", "song.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.setup(*this);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_), c.after);
        if (exists("song.wav")) {
            EXPECT_TRUE(read("song.wav") == wav) << "input changed";
        }
        // Holds just for the cases where -d removed the input. is_regular_file leaves out the case
        // in which song.tvo is a folder.
        if (fs::is_regular_file(path("song.tvo")) && !exists("song.wav")) {
            // What was deleted can be restored.
            const Result x = tolvo({"-s", "song.tvo"});
            EXPECT_TRUE(x.out == as_text(wav)) << "the deleted input does not come back";
        }
    }
}

// Whether process `pid` holds `file` open (one of its descriptors names it).
bool holds_open(pid_t pid, const fs::path& file) {
    // Relies on Linux, where /proc/PID/fd has a symbolic link per open descriptor that shows the
    // file's full path. `file` must therefore be canonical, without links in its folders. If the
    // process has gone, the listing fails into `ec` and the answer is false.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        // A descriptor can be closed between listing and reading it. The error then goes into
        // `link_ec`, the returned path is empty, and the search goes on.
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == file) return true;
    }
    return false;
}

// -d removes the input only while its name still refers to the file that
// was read and coded, unchanged. The program is stopped once it has the
// WAV open, the WAV's name is given to another recording or the WAV grows,
// and the program goes on: it must keep what it did not code, on one file
// at a time and under -j alike.
TEST_F(CliDelete, InputChangedDuringTheRunIsKept) {
    // 24 MiB take long enough to code that the program can be stopped between opening the file and
    // finishing with it.
    const Bytes data = pcm_data(24u << 20);
    const Bytes take = wavgen::canonical_wav(pcm_data(40000, 99));
    const Bytes appended = pcm_data(400000, 5);
    Bytes to_the_end = wavgen::canonical_wav(data);
    // Sets the data length to 0xFFFFFFFF, more than the file holds. Where the data stops is then
    // decided by the end of the file, so appended bytes could be taken for audio.
    for (int i = 0; i < 4; ++i) to_the_end[40 + i] = 0xFF;  // data to the end of the file
    struct Case {
        const char* name;
        Bytes wav;
        std::function<void(CliDelete&)> change;
        Bytes after;  // what song.wav must then hold
    };
    const Case cases[] = {
        {"name given to another recording", wavgen::canonical_wav(data),
         [](CliDelete& t) { fs::rename(t.path("new-take.wav"), t.path("song.wav")); }, take},
        {"data to the end of the file, grown", to_the_end,
         [&](CliDelete& t) {
             FILE* f = std::fopen(t.path("song.wav").c_str(), "ab");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(std::fwrite(appended.data(), 1, appended.size(), f), appended.size());
             ASSERT_EQ(std::fclose(f), 0);
         },
         [&] {
             Bytes b = to_the_end;
             b.insert(b.end(), appended.begin(), appended.end());
             return b;
         }()},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            write("song.wav", c.wav);
            write("new-take.wav", take);
            // With -j the run gets a second file, so there is work for two threads; its name is
            // created on the next line only when it is among the arguments.
            const Args args = std::string(jobs) == "1" ? Args{"-d", "song.wav"} : Args{"-d", "-j", jobs, "song.wav", "other.wav"};
            if (args.size() > 2) write("other.wav", take);
            const child::Started started = child::start(dir_, args);
            ASSERT_GT(started.pid, 0);
            // Resolved before the change, while the name still leads to the original file, because
            // holds_open compares with full paths and the temporary folder may itself lie behind a
            // link.
            const fs::path song = fs::canonical(path("song.wav"));
            bool stopped = false;
            // Polls every 100 microseconds, 200000 times, which makes at least 20 s of waiting
            // before the test gives up.
            for (int i = 0; i < 200000 && !stopped; ++i) {
                if (holds_open(started.pid, song)) {
                    // SIGSTOP cannot be caught or ignored, so the program stays where it is while
                    // the file is exchanged, and the change falls inside the run however fast the
                    // machine is.
                    kill(started.pid, SIGSTOP);
                    stopped = true;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            ASSERT_TRUE(stopped) << "the program never opened song.wav";
            // Signal 0 delivers nothing and just reports whether the process can be signalled. The
            // result is kept and asserted after finish(), so that the child is continued and
            // waited for even when the check fails.
            const bool still_running = kill(started.pid, 0) == 0;
            c.change(*this);
            kill(started.pid, SIGCONT);
            const child::Outcome r = child::finish(started);
            ASSERT_TRUE(still_running);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_EQ(r.out, failure("song.wav changed while it was compressed, so it was not deleted."));
            ASSERT_TRUE(exists("song.wav")) << "the changed input was deleted";
            EXPECT_TRUE(read("song.wav") == c.after) << "the changed input is not as it was left";
            // The .tvo holds the audio that was read.
            const Result x = tolvo({"-s", "song.tvo"});
            EXPECT_EQ(x.exit_code, 0);
            // The 400000 appended bytes are not included: what counts is the audio up to the end
            // the file had when it was read.
            EXPECT_EQ(x.out.size(), 44 + data.size());
            // The first 44 bytes are left out because in the second case the original header
            // claims 0xFFFFFFFF bytes; the audio after it is what has to match.
            EXPECT_TRUE(x.out.compare(44, std::string::npos, as_text(data)) == 0);
        }
    }
}

// A file whose output grows past the size of its WAV file fails as one
// that does not compress: nothing but the WAV is left, -d keeps it, and the
// run stops there as at any failed file.
TEST_F(CliFailures, OutputOutgrowingTheWavFails) {
    struct Case {
        const char* name;
        Bytes wav;
    };
    const Case cases[] = {
        {"full-scale pulse wave", pulse_wav()},
        {"short full-scale pulses", pulse_wav(20000, 3)},
        {"full-scale noise", wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::white_noise(20000, 3)))},
    };
    // The percentages depend on how far coding got, so they are matched by shape: one decimal for
    // the part read and two for its coded size. The pattern has the same frame as failure(), and
    // regex_match requires it to cover the whole output.
    const std::regex message(
        "\nsong\\.wav does not compress: its first [0-9]+\\.[0-9]% coded to [0-9]+\\.[0-9]{2}% of that "
        "size, and the \\.tvo outgrew the WAV file\\. The WAV file is kept\\.\n"
        "Was not able to finish\\. Exiting\\.\\.\\.\n");
    for (const Case& c : cases) {
        for (const Args& options : {Args{}, Args{"-d"}, Args{"-d", "-en", "1"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + (options.empty() ? "" : options[0]));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            write("song.wav", c.wav);
            write("later.wav", wavgen::canonical_wav(pcm_data(4000)));
            Args args = options;
            // later.wav would compress without trouble, so the absence of later.tvo proves that
            // the run ended at the failed file.
            args.insert(args.end(), {"song.wav", "later.wav"});
            const Result r = tolvo(args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(std::regex_match(r.out, message)) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "later.wav"}));
            EXPECT_TRUE(read("song.wav") == c.wav);
        }
    }
    // What does compress, if only a little, is written as always.
    write("song.wav", wavgen::canonical_wav(noise_data(20000)));
    // noise_data is quieter than the full-scale noise above and marks the other side of the line:
    // the .tvo comes out smaller than the WAV, so it has to be accepted.
    EXPECT_EQ(tolvo({"song.wav"}).exit_code, 0);
    EXPECT_LT(fs::file_size(path("song.tvo")), fs::file_size(path("song.wav")));
}

// A WAV file of more than 4 GiB whose writer kept its sizes modulo 2^32
// declares a short data chunk; the format cannot hold more than 4 GiB, so
// the file is refused before anything is written, and -d keeps it. Chunks
// that follow the data to the end of the file are no sign of that. The
// files are sparse.
TEST_F(CliFailures, SizesWrappedPast4GiBAreRefused) {
    // 64 bits wide, since 1 << 32 does not fit in an int and the lengths below go beyond 32 bits.
    constexpr uint64_t k4GiB = 1ull << 32;
    struct Case {
        const char* name;
        uint64_t data;           // real PCM data length
        uint64_t trailing;       // bytes of a chunk after the data (0: none)
        bool refused;
    };
    const Case cases[] = {
        {"data 4 GiB + 40000, sizes wrapped", k4GiB + 40000, 0, true},
        {"data 8 GiB + 4, sizes wrapped", 2 * k4GiB + 4, 0, true},
        {"data 40000, then a chunk of 4 GiB - 1", 40000, k4GiB - 1, false},
    };
    const std::string refusal = failure("The PCM data of song.wav is longer than 4 GiB, more than a .tvo file can hold!");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        // The conversion keeps the length modulo 2^32: 4 GiB + 40000 declares 40000, and 8 GiB + 4
        // declares 4. In the third case the same conversion changes nothing, because the data
        // really is 40000 bytes long.
        const auto declared = static_cast<uint32_t>(c.data);
        Bytes head = wavgen::canonical_header(declared);
        const Bytes pcm = pcm_data(40000);
        head.insert(head.end(), pcm.begin(), pcm.end());
        uint64_t size = 44 + c.data;
        if (c.trailing) {
            // The first two files and the third look alike up to the end of the declared data.
            // What tells them apart is that here a proper chunk header follows, which accounts for
            // the remaining bytes.
            head.insert(head.end(), {'j', 'u', 'n', 'k'});
            put32(head, static_cast<uint32_t>(c.trailing));
            // 8 bytes of chunk header, the contents, and a padding byte when their length is odd,
            // as RIFF requires. 4 GiB - 1 is odd, so the file has 44 + 40000 + 8 + 4294967296 =
            // 4295007348 bytes.
            size += 8 + c.trailing + (c.trailing & 1);
        }
        write("song.wav", head);
        // Extends the file with a hole, so the real bytes are just the header, 40000 bytes of
        // audio and, in the last case, the chunk header.
        fs::resize_file(path("song.wav"), size);
        const Result r = tolvo({"-d", "song.wav"});
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, refusal);
            EXPECT_EQ(tree(dir_), std::set<std::string>{"song.wav"});
            EXPECT_EQ(fs::file_size(path("song.wav")), size);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_EQ(tree(dir_), std::set<std::string>{"song.tvo"});
            const Result x = tolvo({"-s", "song.tvo"});
            // The restored file is a canonical WAV of the audio; the trailing chunk is not carried
            // over.
            EXPECT_TRUE(x.out == as_text(wavgen::canonical_wav(pcm)));
        }
    }
}

// ---- output files: replacement and permissions -----------------------------------------

TEST_F(CliOutputFiles, ExtractionReplacesAnExistingWav) {
    const Bytes wav = make_tvo("song.wav", pcm_data(40000));
    // The old file is longer than the 40044 bytes that replace it, so writing over it without
    // cutting it would leave a visible tail.
    write("song.wav", Bytes(100000, 0x33));
    const Result r = tolvo({"-x", "song.tvo"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(read("song.wav") == wav);
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"song.wav", "song.tvo"}));
}

// The output takes its input's permission bits, whatever the umask: a
// private recording stays private, and a shared one stays shared.
TEST_F(CliOutputFiles, PermissionsFollowTheInput) {
    using P = fs::perms;
    // These are 600, 644, 666 and 440. With a umask of 022 a plainly created file could not become
    // 666, and with 077 it could not become 644, so both need the mode to be set explicitly. 440
    // checks an input that may not be written.
    const P cases[] = {
        P::owner_read | P::owner_write,
        P::owner_read | P::owner_write | P::group_read | P::others_read,
        P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write,
        P::owner_read | P::group_read,
    };
    for (const mode_t mask : {022, 077}) {
        for (const P mode : cases) {
            SCOPED_TRACE(format("mode %03o, umask %03o", static_cast<unsigned>(mode), static_cast<unsigned>(mask)));
            write("song.wav", wavgen::canonical_wav(pcm_data(4000)));
            fs::permissions(path("song.wav"), mode);
            ASSERT_EQ(tolvo({"song.wav"}, mask).exit_code, 0);
            EXPECT_EQ(fs::status(path("song.tvo")).permissions(), mode) << "compressed file";
            fs::remove(path("song.wav"));
            // Set again rather than taken from the compression just checked, so the extraction
            // half starts from the intended mode even if the first half failed.
            fs::permissions(path("song.tvo"), mode);
            ASSERT_EQ(tolvo({"-x", "song.tvo"}, mask).exit_code, 0);
            EXPECT_EQ(fs::status(path("song.wav")).permissions(), mode) << "restored file";
            fs::remove(path("song.wav"));
            fs::remove(path("song.tvo"));
        }
    }
}

// ---- signals ----------------------------------------------------------------------------

// Starts a compression of a sparse 1 GiB WAV of silence and sends `sig` as
// soon as anything but the input appears in the directory; returns how the
// run ended. `appeared` tells whether the signal went out mid-run.
child::Outcome signal_mid_run(const fs::path& dir, int sig, const child::Options& base, bool* appeared) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(null_fd, 0);
    child::Options o = base;
    // Both output streams go to /dev/null, while the remaining options, such as ignored signals,
    // come from the caller.
    o.stdout_fd = o.stderr_fd = null_fd;
    const child::Started started = child::start(dir, {"big.wav"}, o);
    close(null_fd);
    // Returns before `*appeared` is written, so callers have to set it to false themselves.
    if (started.pid <= 0) return {};
    *appeared = false;
    for (int i = 0; i < 5000 && !*appeared; ++i) {
        std::error_code ec;
        int entries = 0;
        // increment(ec) is used in place of ++, which would throw if reading the folder failed
        // while the program is creating and removing names in it.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++entries;
        *appeared = entries > 1;
        if (!*appeared) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sent even when nothing appeared within the 5000 polls, so finish() does not have to wait for
    // a complete run before the test can report it.
    kill(started.pid, sig);
    return child::finish(started);
}

// Every signal whose default action ends the process removes the temporary
// output and then ends the process by that same signal.
TEST_F(CliSignals, EndingSignalLeavesNoTemporaryFile) {
    constexpr uint32_t kData = 1u << 30;
    // Each of these ends a process by default, so a handler that covers just the usual SIGINT and
    // SIGTERM would fail here by leaving its temporary file.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        write_sparse_silence("big.wav", kData);
        bool appeared = false;
        const child::Outcome r = signal_mid_run(dir_, sig, {}, &appeared);
        EXPECT_TRUE(appeared) << "no output appeared within 5 s";
        EXPECT_NE(r.exit_code, 0) << "the run finished before the signal";
        // Dying from the signal itself, rather than exiting with a status, lets a shell or script
        // see that the run was interrupted.
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(tree(dir_), std::set<std::string>{"big.wav"});
        EXPECT_EQ(fs::file_size(path("big.wav")), 44ull + kData);
        fs::remove(path("big.wav"));
    }
}

// A signal the parent set to be ignored (a job started in the background
// from a script, away from the terminal's Ctrl-C) stays ignored: the run
// goes on to the end.
TEST_F(CliSignals, IgnoredSignalStaysIgnored) {
    constexpr uint32_t kData = 1u << 28;
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        write_sparse_silence("big.wav", kData);
        child::Options o;
        o.ignored_signals = {sig};
        o.cpu_seconds = 60;
        // Expected to become true below: if the signal went out before the program was working, a
        // run that finishes would say little about how it treats the signal.
        bool appeared = false;
        const child::Outcome r = signal_mid_run(dir_, sig, o, &appeared);
        EXPECT_TRUE(appeared) << "no output appeared within 5 s";
        // 0 means that no signal ended the process. The run has to finish with status 0 and leave
        // the complete big.tvo as its one new file.
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(tree(dir_), (std::set<std::string>{"big.wav", "big.tvo"}));
        fs::remove(path("big.wav"));
        fs::remove(path("big.tvo"));
    }
}

// ---- real recordings --------------------------------------------------------------------

TEST_F(CliRecordings, RoundTripThroughStandardOutput) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    ASSERT_TRUE(fs::is_directory(audio)) << "no recordings in " << audio;
    // Counted so that a folder without any recordings fails the test instead of passing with
    // nothing checked.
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
        // Offset 40 holds the data length only in a WAV with the canonical 44-byte header, so
        // recordings placed in the folder need that form.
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
    ASSERT_GT(seen, 0) << "no .wav files in " << audio;
}

// ---- --help, --version and modification times ------------------------------------------

// Only the first argument can ask for help or the version; anywhere else,
// and with anything added, it is a file name like any other.
TEST_F(CliConventions, HelpAndVersionOnlyAsTheFirstArgument) {
    struct Case {
        const char* name;
        Args args;
        int exit_code;
        std::string out;
    };
    // Cuts after the first newline and keeps it: --version prints the first line of the banner and
    // nothing else.
    const std::string first_banner_line = kBanner.substr(0, kBanner.find('\n') + 1);
    // Nothing exists in the folder, so "--help -x song.tvo" succeeding shows that the later words
    // are not looked at. "-d --help" is refused for its extension with status 2, while
    // "--help.wav" passes as a name and fails with status 1 because it cannot be opened.
    const Case cases[] = {
        {"--help", {"--help"}, 0, kBannerAndUsage},
        {"--help and more", {"--help", "-x", "song.tvo"}, 0, kBannerAndUsage},
        {"--version", {"--version"}, 0, first_banner_line},
        {"--version and more", {"--version", "song.wav"}, 0, first_banner_line},
        {"--help after an option", {"-d", "--help"}, 2, kWavNameMessage},
        {"--version after a file", {"x.wav", "--version"}, 1, failure("Can't open file: x.wav!")},
        {"--help.wav", {"--help.wav"}, 1, failure("Can't open file: --help.wav!")},
        {"-x --version.tvo", {"-x", "--version.tvo"}, 1, failure("Can't open file: --version.tvo!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tolvo(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(tree(dir_).empty());
    }

    // A file that is really called so is compressed and restored.
    const Bytes wav = wavgen::canonical_wav(pcm_data(4000));
    write("--help.wav", wav);
    const Result r = tolvo({"--help.wav"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    fs::remove(path("--help.wav"));
    const Result x = tolvo({"-x", "--help.tvo"});
    EXPECT_EQ(x.exit_code, 0);
    EXPECT_TRUE(read("--help.wav") == wav);
}

timespec modification_time(const fs::path& p) {
    // st_mtim keeps the nanoseconds; the older st_mtime would give whole seconds.
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

void set_modification_time(const fs::path& p, timespec t) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here. The function returns nothing because ASSERT may be used only in void functions.
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// timespec comes from C and has no comparison of its own. The tests use it inside EXPECT_TRUE,
// where this operator is found by ordinary lookup.
bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Outputs carry the input's modification time, to the nanosecond, in both
// directions and in parallel runs.
TEST_F(CliConventions, OutputKeepsTheModificationTime) {
    struct Case {
        const char* name;
        Args options;
    };
    const Case cases[] = {{"one at a time", {}}, {"-j 2", {"-j", "2"}}, {"-d", {"-d"}}};
    // The two files get different times, so one time applied to all outputs would be noticed. The
    // 5 nanoseconds are lost by anything that rounds to microseconds or seconds.
    const timespec past[2] = {{1000000000, 123456789}, {1200000000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        Args compress = c.options, extract = {"-x"};
        std::vector<Bytes> wavs;
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            wavs.push_back(wavgen::canonical_wav(pcm_data(30000 + 4 * i, i + 3)));
            write(name + ".wav", wavs.back());
            set_modification_time(path(name + ".wav"), past[i]);
            compress.push_back(name + ".wav");
            extract.push_back(name + ".tvo");
        }
        ASSERT_EQ(tolvo(compress).exit_code, 0);
        // The times are swapped between the two passes: each .tvo gets the other file's time
        // before extraction. A restored WAV that took its time from anywhere but its .tvo would
        // then carry the wrong one. In the -d case the WAV is already gone, and removing it again
        // does no harm.
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            EXPECT_TRUE(modification_time(path(name + ".tvo")) == past[i]) << name << ".tvo";
            fs::remove(path(name + ".wav"));
            // The restored file takes the time of the .tvo it comes from.
            set_modification_time(path(name + ".tvo"), past[1 - i]);
        }
        ASSERT_EQ(tolvo(extract).exit_code, 0);
        for (int i = 0; i < 2; ++i) {
            const std::string name = format("s%d", i);
            EXPECT_TRUE(modification_time(path(name + ".wav")) == past[1 - i]) << name << ".wav";
            EXPECT_TRUE(read(name + ".wav") == wavs[i]);
        }
    }
}

// ---- -j -----------------------------------------------------------------------------------

// Every file below `dir` with its bytes.
std::map<std::string, Bytes> contents(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        // Anything that is not a regular file is listed with no bytes, so its name still takes
        // part in the comparison.
        files[name] = e.is_regular_file() ? wavgen::read_file(e.path().string()) : Bytes{};
    }
    return files;
}

// A set of files and the arguments to run on them.
struct Batch {
    // files is what gets written to the folder, args what the program is given. They usually name
    // the same files, but a test can change one without the other to ask for a name that is not
    // there.
    std::vector<std::pair<std::string, Bytes>> files;
    Args args;
};

// `count` WAV files of assorted lengths, some short enough to lower the frame
// size for the files after them.
Batch synthetic_wavs(int count, const Args& options = {}) {
    Batch b;
    b.args = options;
    for (int i = 0; i < count; ++i) {
        const std::string name = format("f%02d.wav", i);
        // Files 4, 13, 22 and 31 are short: number 4 has 90 + 37 * 4 = 238 bytes and lowers the
        // frame from 1024 to 238 for all files after it. Threads working side by side must still
        // apply this in the order of the arguments. The other lengths grow by 3331, so every
        // second one is odd.
        const size_t length = i % 9 == 4 ? 90 + 37 * i : 5000 + 3331 * static_cast<size_t>(i);
        b.files.emplace_back(name, wavgen::canonical_wav(pcm_data(length, 100 + i)));
        b.args.push_back(name);
    }
    return b;
}

// Runs the batch one file at a time and with -j in two fresh folders and
// expects the same status, the same console text and the same files, byte
// for byte.
void expect_same_as_one_at_a_time(const fs::path& root, const Batch& batch, int jobs,
                                  const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path one = root / "one", many = root / "many";
    Result results[2];
    int k = 0;
    // The order matters: the run without -j comes first and fills results[0], the run with -j
    // fills results[1].
    for (const fs::path& dir : {one, many}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : batch.files) wavgen::write_file((dir / name).string(), bytes);
        // Runs after the files are written, so it can spoil or delete one of them, and it does the
        // same in both folders.
        if (prepare) prepare(dir);
        Args args = batch.args;
        // -j goes to the front, because behind the first file name it would be taken for a file
        // itself.
        if (dir == many) args.insert(args.begin(), {"-j", std::to_string(jobs)});
        results[k++] = run(dir, args);
    }
    EXPECT_EQ(results[1].exit_code, results[0].exit_code);
    // Each text is cleaned with the clock readings of its own run, since the two take different
    // times.
    EXPECT_EQ(steady(results[1], results[1].out), steady(results[0], results[0].out));
    EXPECT_EQ(results[1].err, results[0].err);
    const auto expected = contents(one), got = contents(many);
    std::set<std::string> names_one, names_many;
    for (const auto& [name, bytes] : expected) names_one.insert(name);
    for (const auto& [name, bytes] : got) names_many.insert(name);
    // Missing or extra files are reported here by name. The loop below skips names that are
    // absent, so a mismatch in content stands out from a file that was not made.
    EXPECT_EQ(names_many, names_one);
    for (const auto& [name, bytes] : expected) {
        const auto it = got.find(name);
        if (it != got.end()) {
            EXPECT_TRUE(it->second == bytes) << name << " differs from the run without -j";
        }
    }
}

// Started with standard input, output or error closed, the program must
// not let a file of its own take descriptor 0, 1 or 2: the console text
// would go into it. The outputs are the same bytes as in a normal run.
TEST_F(CliConventions, ClosedStandardStreamsLeaveTheOutputsAlone) {
    struct Case {
        const char* name;
        Args options;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"-p -j 8, standard output closed", {"-p", "-j", "8"}, {1}},
        {"-p, standard output closed", {"-p"}, {1}},
        {"-v, standard input and output closed", {"-v"}, {0, 1}},
        {"-p -j 3, all three closed", {"-p", "-j", "3"}, {0, 1, 2}},
    };
    // Made without options, so its args are file names from the first to the last. The loop that
    // turns them into .tvo names relies on that.
    const Batch batch = synthetic_wavs(9);
    for (const Case& c : cases) {
        for (const bool extract : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (extract ? ", extracting" : ", compressing"));
            std::map<std::string, Bytes> results[2];
            // The normal run comes first and is stored under index 0, the run with closed streams
            // under index 1. Each starts from an empty folder with the same files.
            for (const bool closed : {false, true}) {
                const fs::path dir = dir_ / (closed ? "closed" : "open");
                fs::remove_all(dir);
                fs::create_directories(dir);
                for (const auto& [name, bytes] : batch.files) wavgen::write_file((dir / name).string(), bytes);
                Args names(batch.args);
                if (extract) {
                    // For extraction the .tvo files are made first, with all streams open, so that
                    // just the extraction is under test.
                    ASSERT_EQ(run(dir, names).exit_code, 0);
                    for (std::string& n : names) {
                        fs::remove(dir / n);
                        // Replaces the last three characters, "f00.wav" becoming "f00.tvo", after
                        // the WAV of that name has been removed.
                        n.replace(n.size() - 3, 3, "tvo");
                    }
                    // -x lands behind the options of the case and before the first name, as the
                    // arguments are joined options first.
                    names.insert(names.begin(), "-x");
                }
                Args args = c.options;
                args.insert(args.end(), names.begin(), names.end());
                child::Options o;
                if (closed) o.closed_fds = c.closed;
                const child::Outcome r = child::run(dir, args, o);
                // Losing the console text is not treated as an error: the runs succeed although
                // the output of -p or -v has nowhere to go.
                EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
                results[closed] = contents(dir);
            }
            // Equal counts together with finding each name of the normal run mean that both
            // folders hold the same names, so a stray extra file is noticed as well.
            EXPECT_EQ(results[1].size(), results[0].size());
            for (const auto& [name, bytes] : results[0]) {
                const auto it = results[1].find(name);
                EXPECT_TRUE(it != results[1].end() && it->second == bytes) << name << " differs";
            }
        }
    }
}

TEST_F(CliParallel, SameResultAsOneAtATime) {
    struct Case {
        const char* name;
        Batch batch;
        std::function<void(const fs::path&)> prepare;
        int exit_code;  // of both runs
    };
    // Makes a setup step that writes other bytes over one file. Name and bytes are captured by
    // value, because the arguments are temporaries that are gone when the step runs.
    auto spoil = [](const std::string& name, const Bytes& bytes) {
        return [=](const fs::path& dir) { wavgen::write_file((dir / name).string(), bytes); };
    };
    Batch renamed = synthetic_wavs(12);
    // Without options, args[6] is "f06.wav". The file on disk keeps its name; just the argument
    // changes, so it is refused for its extension with status 2 after the six files before it.
    renamed.args[6] = "f06.wave";
    Batch twice = synthetic_wavs(3, {"-d"});
    Bytes cut_short = wavgen::canonical_wav(pcm_data(9000));
    // The header still announces 9000 bytes, but of 9044 bytes in the file 5000 are left, so the
    // data ends 4044 bytes early.
    cut_short.resize(5000);
    // Position 2 is behind "-d" and the first "f00.wav", which gives -d f00.wav f00.wav f01.wav
    // f02.wav. The first pass deletes the file and the second cannot find it, so the run fails
    // with status 1. With several threads the second must not get hold of the WAV before it is
    // deleted.
    twice.args.insert(twice.args.begin() + 2, "f00.wav");

    // The failures are put at the start, in the middle and at the end. With eight threads, files
    // behind a failed one may already be in work when it fails, yet no output or message from them
    // may remain, and with -d their WAV files must still be there.
    const Case cases[] = {
        {"40 files", synthetic_wavs(40), {}, 0},
        {"40 files, -pr 4 -fr 333 -kh 7", synthetic_wavs(40, {"-pr", "4", "-fr", "333", "-kh", "7"}), {}, 0},
        {"40 files with their headers", synthetic_wavs(40, {"-h"}), {}, 0},
        {"40 files, -p", synthetic_wavs(40, {"-p"}), {}, 0},
        {"40 files, -d", synthetic_wavs(40, {"-d"}), {}, 0},
        {"a bad file in the middle", synthetic_wavs(40), spoil("f20.wav", Bytes(300, 'x')), 1},
        {"a bad file in the middle, -d", synthetic_wavs(40, {"-d"}), spoil("f17.wav", Bytes(50, 0)), 1},
        {"a short file in the middle", synthetic_wavs(40),
         spoil("f11.wav", cut_short), 1},
        {"a file that does not compress in the middle", synthetic_wavs(40), spoil("f13.wav", pulse_wav()), 1},
        {"a missing file in the middle", synthetic_wavs(40),
         [](const fs::path& dir) { fs::remove(dir / "f25.wav"); }, 1},
        {"the first file bad", synthetic_wavs(10), spoil("f00.wav", Bytes(10, 'R')), 1},
        {"the last file bad", synthetic_wavs(10), spoil("f09.wav", Bytes(10, 'R')), 1},
        {"a name without .wav in the middle", renamed, {}, 2},
        {"one file twice with -d", twice, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_one_at_a_time(dir_, c.batch, 8, c.prepare);
        const Result check = run(dir_ / "many", {"--version"});  // the folder is still usable
        EXPECT_EQ(check.exit_code, 0);
        fs::remove_all(dir_ / "one");
        fs::remove_all(dir_ / "many");
    }
    // Statuses as expected, on a fresh pair of runs.
    for (const Case& c : cases) {
        // A second pass checks the status itself. The comparison above would also be satisfied if
        // both runs returned the same wrong one.
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / "s");
        for (const auto& [name, bytes] : c.batch.files) wavgen::write_file((dir_ / "s" / name).string(), bytes);
        if (c.prepare) c.prepare(dir_ / "s");
        Args args = c.batch.args;
        args.insert(args.begin(), {"-j", "4"});
        EXPECT_EQ(run(dir_ / "s", args).exit_code, c.exit_code);
        fs::remove_all(dir_ / "s");
    }
}

// Extraction in parallel: the same WAV files, and a corrupt .tvo in the
// middle stops the run where it would stop without -j.
TEST_F(CliParallel, ExtractionSameAsOneAtATime) {
    const Batch wavs = synthetic_wavs(30);
    for (const auto& [name, bytes] : wavs.files) write(name, bytes);
    // Compressed without -j, so the extraction is tested on files that do not depend on the
    // parallel code.
    ASSERT_EQ(run(dir_, wavs.args).exit_code, 0);
    Batch tvos;
    tvos.args = {"-x"};
    for (const auto& [name, bytes] : wavs.files) {
        const std::string tvo = name.substr(0, name.size() - 3) + "tvo";
        tvos.files.emplace_back(tvo, read(tvo));
        tvos.args.push_back(tvo);
    }
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt file 13" : "all good");
        Batch b = tvos;
        if (corrupt) {
            Bytes& spoilt = b.files[13].second;
            // Keeps the 24-byte header and the first 4 bytes of the stream and sets the rest to
            // zero, so the file opens normally and fails while it is being decoded.
            std::fill(spoilt.begin() + 28, spoilt.end(), 0);
        }
        expect_same_as_one_at_a_time(dir_ / "x", b, 8);
        for (const auto& [name, bytes] : wavs.files) {
            const fs::path restored = dir_ / "x" / "many" / name;
            // With the corrupt file, the names from f13.wav on are not restored, so just the files
            // that exist are compared here; which ones must exist was settled by the comparison
            // with the run without -j.
            if (fs::exists(restored)) {
                EXPECT_TRUE(wavgen::read_file(restored.string()) == bytes) << name;
            }
        }
        fs::remove_all(dir_ / "x");
    }
}

// The eight recordings compressed with -j 8 and without give the same bytes
// and the same text.
TEST_F(CliParallel, RecordingsSameAsOneAtATime) {
    const fs::path audio = TOLVO_AUDIO_DIR;
    ASSERT_TRUE(fs::is_directory(audio)) << "no recordings in " << audio;
    Batch b;
    // -h makes each file print its header, so the console text depends on the files coming out in
    // the order of the arguments. The order in which the folder is listed does not matter, since
    // both runs get the same list.
    b.args = {"-h"};
    for (const auto& e : fs::directory_iterator(audio)) {
        if (e.path().extension() != ".wav") continue;
        b.files.emplace_back(e.path().filename().string(), wavgen::read_file(e.path().string()));
        b.args.push_back(e.path().filename().string());
    }
    ASSERT_FALSE(b.files.empty()) << "no .wav files in " << audio;
    expect_same_as_one_at_a_time(dir_, b, 8);
}

TEST_F(CliParallel, RefusedWithStandardOutput) {
    make_tvo("song.wav", pcm_data(4000));
    // Refused in either order of the options, and even for -j 1, which would use a single thread.
    // The message comes alone, without banner, usage or the closing sentence of a failed file.
    for (const Args& args : {Args{"-j", "2", "-s", "song.tvo"}, Args{"-s", "-j", "1", "song.tvo"}}) {
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Tolvo can't use -j when extracting to stdout!\n");
    }
}

}  // namespace
