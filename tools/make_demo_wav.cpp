// make_demo_wav OUT.wav [SECONDS]
//
// Writes a short 16-bit stereo 44100 Hz recording that behaves like music
// rather than a test tone: struck chords with decaying envelopes, a noise
// burst like a cymbal crash, and a quiet tail with a soft tone over hiss.
// Useful for trying the codec by hand and for listening to its output.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/support/wavgen.h"

namespace {

// dst[offset + i] += gain(i) * src[i], per interleaved sample, saturating.
template <class Gain>
void mix_into(std::vector<int16_t>& dst, size_t offset_pairs, const std::vector<int16_t>& src,
              Gain gain) {
    for (size_t i = 0; i < src.size() && 2 * offset_pairs + i < dst.size(); ++i) {
        int16_t& d = dst[2 * offset_pairs + i];
        const double v = d + gain(i / 2) * src[i];
        d = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.wav [SECONDS]  (default 5)\n", argv[0]);
        return 2;
    }
    double seconds = 5.0;
    if (argc == 3) {
        char* end = nullptr;
        seconds = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(seconds > 0.0) || seconds > 3600.0) {
            std::fprintf(stderr, "SECONDS must be a number in (0, 3600]\n");
            return 2;
        }
    }

    const double rate = wavgen::kSampleRate;
    const auto total = static_cast<size_t>(seconds * rate);
    // Layout: 65% chords, 10% noise burst (overlapping the last chord), 25% quiet.
    const size_t chords_end = total * 65 / 100;
    const size_t burst_start = total * 60 / 100;
    const size_t burst_len = total * 10 / 100;
    const size_t quiet_start = chords_end + burst_len / 2;

    std::vector<int16_t> out = wavgen::silence(total);

    // Chords, faded out over their last 100 ms so the section ends cleanly.
    const size_t fade = std::min<size_t>(chords_end, static_cast<size_t>(0.1 * rate));
    mix_into(out, 0, wavgen::music(chords_end, 1), [&](size_t i) {
        return i + fade < chords_end ? 1.0 : static_cast<double>(chords_end - i) / fade;
    });

    // Crash: noise with a fast attack and an exponential decay.
    mix_into(out, burst_start, wavgen::white_noise(burst_len, 2, 9000), [&](size_t i) {
        const double t = i / rate;
        return std::min(1.0, t / 0.002) * std::exp(-t / 0.12);
    });

    // Quiet tail: a soft fifth over low-level hiss, fading in and out.
    if (quiet_start < total) {
        const size_t n = total - quiet_start;
        const auto tone = wavgen::sine(n, {330.0, 300.0}, {495.0, 280.0});
        const auto hiss = wavgen::white_noise(n, 3, 40);
        auto swell = [&](size_t i) { return std::sin(std::numbers::pi * i / n); };
        mix_into(out, quiet_start, tone, swell);
        mix_into(out, quiet_start, hiss, [](size_t) { return 1.0; });
    }

    try {
        wavgen::write_file(argv[1], wavgen::canonical_wav(wavgen::pcm_bytes(out)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_wav: %s\n", e.what());
        return 1;
    }
    return 0;
}
