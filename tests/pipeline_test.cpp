// The program on a file with the library's second coding thread
// (TOLVO_FLAG_TWO_THREADS, which the program passes for TOLVO_THREADS=2)
// against the same file on one: the same bytes written, and every failure
// the same, to the message, the exit status, the bytes standard output got
// before it and what is left in the folder. The library's calls themselves
// are compared in two_threads_test.cpp.
//
// The faults of the environment (a full disk, a full standard output, an
// input that shrinks or cannot be read) are in fault_test.cpp, run both
// ways; here are the codings themselves, damaged streams and inputs, and
// an interrupted run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/cases.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/wavgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

// Compresses with one thread and with two; both must succeed with the same
// bytes, which both ways must restore to `wav`.
void expect_same_both_ways(const Bytes& wav, harness::Options o) {
    o.threads = 1;
    const harness::Result one = harness::compress_wav(wav, o);
    o.threads = 2;
    const harness::Result two = harness::compress_wav(wav, o);
    ASSERT_TRUE(one.ok) << one.error;
    ASSERT_TRUE(two.ok) << two.error;
    EXPECT_TRUE(one.bytes == two.bytes) << "the .tvo differs";
    for (const int threads : child::kThreadCounts) {
        const harness::Result back = harness::extract_tvo(one.bytes, 0, threads);
        ASSERT_TRUE(back.ok) << threads << " thread(s): " << back.error;
        EXPECT_TRUE(back.bytes == wav) << threads << " thread(s): the restored WAV differs";
    }
}

// Lengths on both sides of the blocks the stages hand over (8192 pairs),
// half a pair, and last pairs that the data covers only in part.
struct Length {
    size_t pairs;
    size_t cut;  // bytes taken off the end of the data
};
constexpr Length kLengths[] = {{1, 2}, {8193, 2}, {30001, 1}};

TEST(Pipeline, GeneratedSignalsCodeAsOnOneThread) {
    for (const cases::Signal& signal : cases::kSignals) {
        for (const Length& length : kLengths) {
            Bytes pcm = wavgen::pcm_bytes(signal.make(length.pairs));
            pcm.resize(pcm.size() - std::min(pcm.size(), length.cut));
            const Bytes wav = wavgen::canonical_wav(pcm);
            for (const cases::Setting& setting : cases::kSettings) {
                SCOPED_TRACE(std::string(signal.name) + ", " + std::to_string(pcm.size()) + " bytes, " + setting.name);
                expect_same_both_ways(wav, setting.options);
            }
        }
    }
}

TEST(Pipeline, RecordingsCodeAsOnOneThread) {
    const std::vector<fs::path> files = cases::recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << TOLVO_AUDIO_DIR;
    for (const fs::path& file : files) {
        const Bytes wav = wavgen::read_file(file.string());
        for (const cases::Setting& setting : cases::kSettings) {
            SCOPED_TRACE(file.filename().string() + ", " + setting.name);
            expect_same_both_ways(wav, setting.options);
        }
    }
}

// ---- the program, run both ways on the same damaged files ---------------------------

// Every file in a folder with its bytes.
std::map<std::string, Bytes> contents(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = wavgen::read_file(e.path().string());
    return files;
}

struct Ending {
    child::Outcome outcome;
    std::map<std::string, Bytes> folder;
};

// Runs the program with `threads` on a fresh folder holding `files`.
Ending run_with(int threads, const std::map<std::string, Bytes>& files, const Args& args) {
    const child::Threads use(threads);
    harness::TempDir tmp;
    for (const auto& [name, bytes] : files) wavgen::write_file(tmp.file(name), bytes);
    child::Options o;
    o.cpu_seconds = 120;
    Ending e;
    e.outcome = child::run(tmp.path, args, o);
    e.folder = contents(tmp.path);
    return e;
}

// Without what -p and -v print by the clock: the progress lines, and the elapsed
// time as 0:00.
std::string steady(std::string text) {
    for (size_t at; (at = text.find("Progress:")) != std::string::npos;) {
        const size_t end = text.find('\r', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    static const std::regex elapsed("Total elapsed time: [0-9]+:[0-9]{2}\n");
    return std::regex_replace(text, elapsed, "Total elapsed time: 0:00\n");
}

void expect_same_ending(const std::map<std::string, Bytes>& files, const Args& args) {
    Ending one = run_with(1, files, args);
    Ending two = run_with(2, files, args);
    if (std::find(args.begin(), args.end(), "-v") != args.end() ||
        std::find(args.begin(), args.end(), "-p") != args.end()) {
        one.outcome.out = steady(one.outcome.out);
        two.outcome.out = steady(two.outcome.out);
    }
    EXPECT_EQ(two.outcome.exit_code, one.outcome.exit_code);
    EXPECT_EQ(two.outcome.term_signal, one.outcome.term_signal);
    EXPECT_EQ(two.outcome.err, one.outcome.err);
    // With -s this is the WAV data written before a failure, byte for byte.
    EXPECT_TRUE(two.outcome.out == one.outcome.out) << "standard output differs:\n"
                                                     << one.outcome.out.substr(0, 300) << "\nagainst\n"
                                                     << two.outcome.out.substr(0, 300);
    EXPECT_TRUE(two.folder == one.folder) << "the folders differ";
}

Bytes recording_or_music(const char* name, size_t pairs) {
    const std::string path = std::string(TOLVO_AUDIO_DIR) + "/" + name;
    if (fs::exists(path)) return wavgen::read_file(path);
    return wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::music(pairs, 11)));
}

Bytes compressed(const Bytes& wav, const Args& options = {}) {
    const child::Threads use(1);
    harness::TempDir tmp;
    wavgen::write_file(tmp.file("c.wav"), wav);
    Args args = options;
    args.push_back("c.wav");
    child::Options o;
    o.cpu_seconds = 120;
    EXPECT_EQ(child::run(tmp.path, args, o).exit_code, 0);
    return wavgen::read_file(tmp.file("c.tvo"));
}

std::string joined(const Args& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Whole runs with the options that change what a file's coding prints or
// leaves: the same console text, exit status and folder either way.
TEST(Pipeline, RunsEndAsOnOneThread) {
    const Bytes wav = recording_or_music("misc_cineboom.wav", 350000);
    const Bytes tvo = compressed(wav);
    const std::map<std::string, Bytes> wav_in = {{"x.wav", wav}};
    const std::map<std::string, Bytes> tvo_in = {{"x.tvo", tvo}};
    for (const Args& args : {Args{"x.wav"}, Args{"-d", "x.wav"}, Args{"-p", "x.wav"}, Args{"-v", "x.wav"},
                             Args{"-h", "x.wav"}, Args{"-en", "1", "-pr", "4", "-fr", "100000", "x.wav"},
                             Args{"-d", "-v", "-fr", "20000", "x.wav"}}) {
        SCOPED_TRACE(joined(args));
        expect_same_ending(wav_in, args);
    }
    for (const Args& args : {Args{"-x", "x.tvo"}, Args{"-s", "x.tvo"}, Args{"-p", "-x", "x.tvo"},
                             Args{"-v", "-x", "x.tvo"}, Args{"-h", "-x", "x.tvo"}, Args{"-d", "-x", "x.tvo"}}) {
        SCOPED_TRACE(joined(args));
        expect_same_ending(tvo_in, args);
    }
}

// Streams cut short at every kind of place (in the header, before the first
// word, within the first piece and the first block, at the end) and with
// single bits turned over, which give corrupt codes, values out of the 16-bit
// range, other samples, or a stream that ends early: extracted to a file,
// to standard output and with -v.
TEST(Pipeline, DamagedStreamsFailAsOnOneThread) {
    const Bytes tvo = compressed(recording_or_music("loop_amen_full.wav", 300000));
    ASSERT_GT(tvo.size(), 200000u);
    std::vector<std::pair<std::string, Bytes>> damaged;
    for (const size_t keep : {size_t{0}, size_t{23}, size_t{26}, size_t{28}, size_t{1000}, size_t{65560},
                              size_t{70001}, tvo.size() / 2, tvo.size() - 4, tvo.size() - 1}) {
        damaged.emplace_back("cut to " + std::to_string(keep), Bytes(tvo.begin(), tvo.begin() + keep));
    }
    for (const size_t at : {size_t{25}, size_t{4000}, size_t{66000}, size_t{99999}, tvo.size() / 2, tvo.size() - 9}) {
        for (const int bit : {0, 5, 7}) {
            Bytes b = tvo;
            b[at] ^= static_cast<uint8_t>(1 << bit);
            damaged.emplace_back("bit " + std::to_string(bit) + " of byte " + std::to_string(at), b);
        }
    }
    for (const auto& [name, bytes] : damaged) {
        for (const Args& args : {Args{"-x", "x.tvo"}, Args{"-s", "x.tvo"}, Args{"-v", "-x", "x.tvo"}}) {
            SCOPED_TRACE(name + ", " + args[0]);
            expect_same_ending({{"x.tvo", bytes}, {"x.wav", {'o', 'l', 'd'}}}, args);
        }
    }
}

// Compression of inputs that end early, by a little and by much, with short
// and long frames, and of signals that outgrow their WAV file (the message
// gives how far one thread had read the input, also on two), with and
// without -d.
TEST(Pipeline, DamagedInputsFailAsOnOneThread) {
    const Bytes music = recording_or_music("guit_em9.wav", 400000);
    const Bytes pcm(music.begin() + 44, music.end());
    struct Case {
        const char* name;
        Bytes wav;
        Args options;
    };
    std::vector<Case> cases;
    for (const size_t present : {size_t{0}, size_t{5000}, size_t{70000}, pcm.size() / 2, pcm.size() - 3}) {
        for (const Args& options : {Args{}, Args{"-fr", "20000"}, Args{"-pr", "1", "-fr", "100000"}}) {
            Bytes wav = wavgen::canonical_header(static_cast<uint32_t>(pcm.size()));
            wav.insert(wav.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(present));
            cases.push_back({"short data", wav, options});
        }
    }
    for (const size_t pairs : {size_t{3000}, size_t{200000}}) {
        const Bytes square = wavgen::canonical_wav(wavgen::pcm_bytes(wavgen::square(pairs, 1, false)));
        cases.push_back({"full-scale square", square, {}});
        cases.push_back({"full-scale square, en 1", square, {"-en", "1"}});
        cases.push_back({"full-scale square, fr 100000", square, {"-fr", "100000"}});
    }
    for (const Case& c : cases) {
        for (const bool delete_input : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.wav.size()) + " bytes" +
                         (c.options.empty() ? "" : ", " + c.options[0] + " " + c.options[1]) +
                         (delete_input ? ", -d" : ""));
            Args args = c.options;
            if (delete_input) args.insert(args.begin(), "-d");
            args.push_back("x.wav");
            expect_same_ending({{"x.wav", c.wav}, {"x.tvo", {'o', 'l', 'd'}}}, args);
        }
    }
}

// ---- an interrupted run ----------------------------------------------------------------

// Starts the program and sends SIGINT once its temporary output appears.
child::Outcome interrupt_when_writing(const fs::path& dir, const Args& args, const std::string& temp_prefix,
                                      bool* caught) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    child::Options o;
    o.stdout_fd = o.stderr_fd = null_fd;
    o.cpu_seconds = 120;
    const child::Started started = child::start(dir, args, o);
    close(null_fd);
    *caught = false;
    if (started.pid <= 0) return {};  // kill(-1) would reach every process
    for (int i = 0; i < 5000 && !*caught; ++i) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            *caught |= it->path().filename().string().rfind(temp_prefix, 0) == 0;
        if (!*caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(started.pid, SIGINT);
    return child::finish(started, o);
}

TEST(Pipeline, InterruptedRunLeavesNothingBehind) {
    // 128 MiB of music, repeated: long enough to be caught mid-run.
    const Bytes music = recording_or_music("loop_breakbeat.wav", 100000);
    const Bytes pcm(music.begin() + 44, music.end() - static_cast<std::ptrdiff_t>((music.size() - 44) % 4));
    constexpr uint32_t kDataLength = 1u << 27;
    Bytes wav = wavgen::canonical_header(kDataLength);
    wav.reserve(44 + kDataLength);
    while (wav.size() < 44 + kDataLength) {
        const size_t n = std::min<size_t>(pcm.size(), 44 + kDataLength - wav.size());
        wav.insert(wav.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(n));
    }
    harness::TempDir tmp;
    const fs::path dir = tmp.path;
    wavgen::write_file(tmp.file("x.wav"), wav);
    const Bytes tvo = compressed(wav);
    for (const int threads : child::kThreadCounts) {
        const child::Threads use(threads);
        for (const bool extracting : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (extracting ? " thread(s), extracting" : " thread(s), compressing"));
            for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
            wavgen::write_file(tmp.file(extracting ? "x.tvo" : "x.wav"), extracting ? tvo : wav);
            bool caught = false;
            const child::Outcome r = interrupt_when_writing(
                dir, extracting ? Args{"-x", "x.tvo"} : Args{"x.wav"}, extracting ? ".x.wav." : ".x.tvo.", &caught);
            EXPECT_TRUE(caught) << "no temporary output within 5 s";
            EXPECT_EQ(r.term_signal, SIGINT);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
                << "something was left beside the input";
        }
    }
}

}  // namespace
