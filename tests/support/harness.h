// Runs the library's compressor and extractor in-process on byte vectors,
// through real files in a private temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct Options {
    int encoder = 3;
    int predictor = 6;  // 1..6, the -pr value plus one
    int k_history_size = 32;
    uint32_t frame_size = 1024;
    int use_stereo = 1;
    // 1 or 2 threads for the file; 0: as the program chooses (TOLVO_THREADS).
    int threads = 0;
};

struct Result {
    bool ok = false;
    int status = 0;
    std::string error;           // the message a failed file reports
    std::vector<uint8_t> bytes;  // the .tvo file, or the restored WAV file
};

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Compresses a whole WAV file given as bytes, as the program does; with
// encoder flags (<tolvo/tolvo.h>), through the library's encoder alone.
Result compress_wav(const std::vector<uint8_t>& wav, const Options& options, unsigned encoder_flags = 0);
// Extracts a whole .tvo file given as bytes to a WAV file, in memory, as
// `tolvo -s` does, on `threads` (0: as the program chooses); with decoder
// flags, through the library's decoder alone (tests check its portable
// loops and the kernels' build for any x86-64 as well as what this
// processor picks).
Result extract_tvo(const std::vector<uint8_t>& tvo, unsigned decoder_flags = 0, int threads = 0);

// The PCM data of a canonical WAV file (everything after its 44 bytes).
std::vector<uint8_t> data_of(const std::vector<uint8_t>& wav);

}  // namespace harness
