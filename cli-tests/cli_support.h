// The tolvo program as a user runs it: each test starts the built binary in a
// fresh temporary directory, with standard output and standard error captured
// separately, and checks the exit status, both streams byte for byte and the
// files left behind. What the suites share: the texts the program prints,
// WAV and .tvo makers, the runner and the fixture.
//
// Timing: the progress line ("Progress: ...\r") is paced by the wall clock,
// and "Total elapsed time" counts whole seconds. The runner notes the clock
// around every run; a progress line is removed by pattern before comparing,
// and is required to be absent when the whole run took under 250 ms within
// one second (the program then cannot print one); an elapsed time is
// accepted as "0:00" when it is no more than the seconds the clock moved
// across the run. No assertion depends on how fast the machine is.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/wavgen.h"

namespace cli {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

// ---- expected texts ----------------------------------------------------------

extern const std::string kBanner;
extern const std::string kBannerAndUsage;  // 4 lines of banner, 47 of usage
extern const std::string kWavNameMessage;
extern const std::string kTvoNameMessage;

// A failed file's message as the program frames it.
std::string failure(const std::string& message);

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// ---- audio and files -----------------------------------------------------------

// `bytes` bytes of PCM data (any length, also odd or not whole pairs).
Bytes pcm_data(size_t bytes, uint64_t seed = 7);

// Full-scale pulse waves: K falls to 0 in the flat parts and every edge
// costs a long unary code, so the output grows many times past the WAV.
Bytes pulse_wav(size_t pairs = 100000, size_t half_period = 50);

uint32_t u32_at(const Bytes& b, size_t at);
void put32(Bytes& b, uint32_t v);

// A .tvo header as the program writes it.
Bytes tolvo_header(uint16_t encoder, uint16_t predictor, uint16_t k_history, uint32_t data_length,
                   uint32_t frame_size, uint16_t stereo);

std::string as_text(const Bytes& b);

// Every path below `dir`, relative to it, directories included.
std::set<std::string> tree(const fs::path& dir);

// Every file below `dir` with its bytes.
std::map<std::string, Bytes> contents(const fs::path& dir);

// A set of files and the arguments to run on them.
struct Batch {
    std::vector<std::pair<std::string, Bytes>> files;
    Args args;
};

// `count` WAV files of assorted lengths, some short enough to lower the frame
// size for the files after them.
Batch synthetic_wavs(int count, const Args& options = {});

// ---- running the program -----------------------------------------------------------

struct Result : child::Outcome {
    long clock_seconds = 0;  // whole seconds the wall clock moved across the run
    bool quiet = false;      // too short for any progress line
};

Result run(const fs::path& dir, const Args& args, mode_t mask = 022);

// Console text with the clock-paced parts made comparable: progress lines
// removed (and required to be absent when the run was too short for one),
// elapsed times within the run's clock movement written as 0:00.
std::string steady(const Result& r, const std::string& text);

// Text of the -h print of a WAV header; the defaults describe the canonical
// header of `data_length` bytes of data.
std::string wav_header_print(uint32_t data_length, uint32_t riff_length = 0, uint32_t fmt_length = 16,
                             int format_tag = 1);

// "\nCompression: ..." for a .tvo file of `tvo_size` bytes made from
// `data_length` bytes of PCM data.
std::string compression_line(size_t tvo_size, uint32_t data_length);

// What a run started with run_fed gets on its standard input and where its
// standard output goes.
struct Feed {
    Bytes bytes;               // written into a pipe to the program
    std::string stdin_file;    // instead: this file of the folder opened as standard input
    std::string stdout_file;   // standard output into this file of the folder (else collected)
};

// Runs the program in `dir` as run does, with standard input and output as
// `feed` sets them. A program still running after 120 s is killed (so a
// test that would hang fails).
Result run_fed(const fs::path& dir, const Args& args, const Feed& feed, mode_t mask = 022);

// Runs a shell command line in `dir` with TOLVO set to the program; its
// exit status (-1 when it could not run or was ended by a signal).
int shell(const fs::path& dir, const std::string& command);

// A program the test needs on PATH: its full path, or a test failure (the
// CI machine installs it) and an empty string.
std::string required_program(const std::string& name, const std::string& debian_package);

// The recordings in tests/data: every *.wav, sorted by name.
std::vector<fs::path> recordings();

// ---- fixture -----------------------------------------------------------------------

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvo-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

public:
    fs::path path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const Bytes& bytes) const {
        wavgen::write_file(path(name).string(), bytes);
    }
    Bytes read(const std::string& name) const { return wavgen::read_file(path(name).string()); }
    bool exists(const std::string& name) const {
        return fs::exists(fs::symlink_status(path(name)));
    }
    Result tolvo(const Args& args, mode_t mask = 022) const { return run(dir_, args, mask); }

    // A canonical WAV of `data_length` bytes of silence, stored sparse.
    void write_sparse_silence(const std::string& name, uint32_t data_length) const {
        write(name, wavgen::canonical_header(data_length));
        fs::resize_file(path(name), 44ull + data_length);
    }

    // Writes name.wav and compresses it quietly into name.tvo; returns the WAV.
    Bytes make_tvo(const std::string& wav_name, const Bytes& data, const Args& options = {}) {
        const Bytes wav = wavgen::canonical_wav(data);
        write(wav_name, wav);
        Args args = options;
        args.push_back(wav_name);
        const Result r = tolvo(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "");
        return wav;
    }

    fs::path dir_;
};

}  // namespace cli
