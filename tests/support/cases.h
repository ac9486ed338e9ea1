// The settings and the generated signals that the round-trip tests sweep,
// shared by the tests of the program's coding and of the library's
// interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/harness.h"
#include "support/wavgen.h"

namespace cases {

struct Setting {
    const char* name;
    harness::Options options;
};

// Every predictor mode and encoder, the K history extremes and both sides
// of the smallest window of the fast window loops, frame sizes below, at
// and above the block buffer and the encoder's pieces, an odd one, and no
// stereo transform.
inline const Setting kSettings[] = {
    {"defaults", {}},
    {"en1", {1, 6, 32, 1024, 1}},
    {"en2", {2, 6, 32, 1024, 1}},
    {"pr0", {3, 1, 32, 1024, 1}},
    {"pr1", {3, 2, 32, 1024, 1}},
    {"pr2", {3, 3, 32, 1024, 1}},
    {"pr3", {3, 4, 32, 1024, 1}},
    {"pr4", {3, 5, 32, 1024, 1}},
    {"ns", {3, 6, 32, 1024, 0}},
    {"pr4 ns en1", {1, 5, 32, 1024, 0}},
    {"kh1", {3, 6, 1, 1024, 1}},
    {"kh17", {3, 6, 17, 1024, 1}},
    {"kh18", {3, 6, 18, 1024, 1}},
    {"kh256", {3, 6, 256, 1024, 1}},
    {"fr64", {3, 6, 32, 64, 1}},
    {"fr1000", {3, 6, 32, 1000, 1}},
    {"fr1001", {3, 6, 32, 1001, 1}},
    {"fr20000 pr1", {2, 2, 7, 20000, 1}},
    {"fr100000", {3, 6, 32, 100000, 1}},
    {"fr100000 pr2", {2, 3, 7, 100000, 1}},
};

struct Signal {
    const char* name;
    std::vector<int16_t> (*make)(size_t pairs);
};

inline const Signal kSignals[] = {
    {"silence", [](size_t n) { return wavgen::silence(n); }},
    {"full-scale square", [](size_t n) { return wavgen::square(n, 3, false); }},
    {"ramps", [](size_t n) { return wavgen::ramp(n, 977); }},
    {"noise", [](size_t n) { return wavgen::white_noise(n, 7); }},
    {"music", [](size_t n) { return wavgen::music(n, 3); }},
    {"extremes", [](size_t n) {
         // Channels at opposite full scale, then swapping: the largest
         // differences the difference channel can carry.
         std::vector<int16_t> s(2 * n);
         for (size_t i = 0; i < n; ++i) {
             const bool flip = (i / 2) % 2;
             s[2 * i] = flip ? -32768 : 32767;
             s[2 * i + 1] = flip ? 32767 : -32768;
         }
         return s;
     }},
    {"quiet, then extremes", [](size_t n) {
         // Residuals that fit 16 bits, then ones that do not, from a point
         // inside a block the two threads hand over (at least 8192 pairs,
         // where the stages work in pieces of 1024).
         std::vector<int16_t> s = wavgen::music(n, 5);
         for (size_t i = 0; i < 2 * n; ++i) s[i] = static_cast<int16_t>(s[i] / 64);
         for (size_t i = n - n / 3; i < n; ++i) {
             const bool flip = (i / 3) % 2;
             s[2 * i] = flip ? -32768 : 32767;
             s[2 * i + 1] = flip ? 32767 : -32768;
         }
         return s;
     }},
};

// The recordings in tests/data, in name order.
inline std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(TOLVO_AUDIO_DIR, ec))
        if (entry.path().extension() == ".wav") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// A setting by its name.
inline const Setting& setting(const char* name) {
    for (const Setting& s : kSettings)
        if (std::string_view(s.name) == name) return s;
    return kSettings[0];
}

}  // namespace cases
