// Reference model of the tolvo compressed format.
//
// This is a deliberately plain and slow implementation: every bit of the
// stream is written and read one at a time, and nothing is cached or
// optimised. The test-suite uses it as an oracle to check the production
// encoder and decoder byte for byte.
//
// A .tvo file is a 24-byte header followed by a bit stream packed into
// 32-bit words (filled from their top bit, stored least significant byte
// first) and always ended by a closing word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ref {

struct Settings {
    int encoder = 3;             // K adaptation: 1 single K, 2 dual K, 3 dual K with history
    int predictor_mode = 6;      // 1..4 fixed order 0..3, 5 per value, 6 per frame
    int k_history_size = 32;     // 1..256, the window of encoder 3
    uint32_t frame_size = 1024;  // requested frame size in 16-bit values
    bool use_stereo = true;      // code mid = L - R, ave = R + (L - R) / 2
};

// pcm: the raw bytes of the WAV data chunk (interleaved little-endian int16
// L, R, ...), any length. Returns the whole .tvo file. Throws
// std::invalid_argument for settings outside their ranges.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pcm, const Settings& s);

struct Decoded {
    bool ok = false;
    std::string error;         // why the file was refused, empty when ok
    std::vector<uint8_t> pcm;  // the data chunk bytes (no WAV header), empty when not ok
};

// Decodes a whole .tvo file back to the PCM bytes of the data chunk.
Decoded decode(const std::vector<uint8_t>& tvo);

// The code of one residual with parameter K (0..31) as a string of '0' and
// '1' in stream order: sign, unary quotient, K low bits.
// Example: rice_code_bits(0, 8) == "1100000000".
std::string rice_code_bits(int32_t residual, int K);

// The K estimate of one magnitude: 0 for 0, 1 and 2, floor(log2(m - 1)) above.
uint32_t new_k(uint32_t magnitude);

// Packs a string of '0' and '1' into the stream layout that follows the
// header: 32-bit words filled from the top bit, each stored least
// significant byte first, ended by the closing word (written also when it
// holds no bits). Example: pack_bits("10101") == {00, 00, 00, A8}.
std::vector<uint8_t> pack_bits(const std::string& bits);

}  // namespace ref
