/*
 * Makes repeatable 16-bit stereo signals and wraps PCM bytes in WAV files, plain or deliberately
 * odd. The generators return 2 * pairs samples, left and right interleaved; pcm_bytes turns them
 * into little-endian bytes, and canonical_wav or WavBuilder adds the headers. WavBuilder appends
 * chunks to body_ in call order and assembles the file in bytes(), so the ids, the declared length
 * and the cut can be set at any point before that. Noise depends on the caller's seed alone, so
 * equal arguments give equal signals.
 */
#include "wavgen.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace wavgen {

// The state advances by an odd constant, so it visits all 2^64 values before repeating and a seed
// of 0 works like any other. The mixing below touches the returned copy, not the state.
uint64_t SplitMix64::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace {

// Rounds to nearest, halves away from zero, and clamps before the narrowing cast: 40000.2 becomes
// 32767 rather than wrapping to a negative sample.
int16_t clamp16(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Uniform in [-a, a] for a < 32768, or the full int16 range. The modulo bias
// over a 64-bit draw is far below anything a test could notice.
int16_t noise_sample(SplitMix64& rng, uint32_t a) {
    // Both branches use exactly one draw, so the amplitude does not shift the generator's position
    // for later samples.
    const uint64_t r = rng.next();
    if (a >= kFullScale) return static_cast<int16_t>(static_cast<uint16_t>(r >> 48));
    // For a = 24 the remainder runs over 0..48 and the result over -24..24; a = 0 gives remainder
    // 0 and so silence. The signed cast comes before the subtraction so that it can go below zero.
    return static_cast<int16_t>(static_cast<int64_t>(r % (2ull * a + 1)) - a);
}

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

void put_id(std::vector<uint8_t>& out, std::string_view id) {
    // The fields that follow rely on an id taking exactly four bytes.
    assert(id.size() == 4);
    for (char c : id) out.push_back(static_cast<uint8_t>(c));
}

}  // namespace

// ---- signal generators -----------------------------------------------------

std::vector<int16_t> silence(size_t pairs) { return std::vector<int16_t>(2 * pairs, 0); }

std::vector<int16_t> dc(size_t pairs, int16_t left, int16_t right) {
    std::vector<int16_t> s(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        s[2 * i] = left;
        s[2 * i + 1] = right;
    }
    return s;
}

std::vector<int16_t> sine(size_t pairs, Tone left, Tone right) {
    std::vector<int16_t> s(2 * pairs);
    // The phase is computed from the sample index each time, not accumulated, so rounding errors
    // do not build up over a long signal.
    const double wl = 2 * std::numbers::pi * left.hz / kSampleRate;
    const double wr = 2 * std::numbers::pi * right.hz / kSampleRate;
    // Capping the amplitude before the sine keeps the wave's shape; clamping the samples alone
    // would flatten its peaks.
    const double al = std::min(left.amplitude, 32767.0);
    const double ar = std::min(right.amplitude, 32767.0);
    for (size_t i = 0; i < pairs; ++i) {
        const double t = static_cast<double>(i);
        s[2 * i] = clamp16(al * std::sin(wl * t));
        s[2 * i + 1] = clamp16(ar * std::sin(wr * t));
    }
    return s;
}

std::vector<int16_t> white_noise(size_t pairs, uint64_t seed, uint32_t amplitude) {
    SplitMix64 rng(seed);
    std::vector<int16_t> s(2 * pairs);
    // Left and right take alternate draws from one generator, so the channels differ, and a
    // shorter signal is a prefix of a longer one with the same seed.
    for (auto& v : s) v = noise_sample(rng, amplitude);
    return s;
}

std::vector<int16_t> square(size_t pairs, size_t half_period, bool in_phase) {
    // A half period of 0 would divide by zero below.
    half_period = std::max<size_t>(half_period, 1);
    std::vector<int16_t> s(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const bool high = (i / half_period) % 2 == 0;
        s[2 * i] = high ? int16_t{32767} : int16_t{-32768};
        // In phase, right equals left; otherwise it takes the opposite rail. With a half period of
        // 3, pairs 0 to 2 are high on the left and 3 to 5 low.
        s[2 * i + 1] = (high == in_phase) ? int16_t{32767} : int16_t{-32768};
    }
    return s;
}

std::vector<int16_t> ramp(size_t pairs, uint32_t step) {
    // The upper limit makes one reflection enough: from 32767 a step of 65535 reaches 98302, which
    // folds to -32768, still in range. The lower limit keeps the ramp moving.
    const int32_t d = static_cast<int32_t>(std::clamp<uint32_t>(step, 1, 65535));
    std::vector<int16_t> s(2 * pairs);
    int32_t v = -32768;
    int32_t dir = 1;
    for (size_t i = 0; i < pairs; ++i) {
        s[2 * i] = static_cast<int16_t>(v);
        s[2 * i + 1] = static_cast<int16_t>(-1 - v);  // mirror: -32768 <-> 32767
        v += dir * d;
        // With step 977 the ramp climbs to 32691, the next sum is 33668, and it folds to 65534 -
        // 33668 = 31866 before heading down.
        if (v > 32767) {  // reflect off the top rail
            v = 2 * 32767 - v;
            dir = -1;
        } else if (v < -32768) {  // and off the bottom one
            v = 2 * -32768 - v;
            dir = 1;
        }
    }
    return s;
}

std::vector<int16_t> music(size_t pairs, uint64_t seed) {
    // Am - F - C - G, root position triads, one chord every half second.
    static constexpr double kChords[4][3] = {
        {220.00, 261.63, 329.63},
        {174.61, 220.00, 261.63},
        {261.63, 329.63, 392.00},
        {196.00, 246.94, 293.66},
    };
    static constexpr double kPanL[3] = {1.0, 0.7, 0.4};  // low voices lean left
    static constexpr size_t kNote = kSampleRate / 2;
    static constexpr double kAttack = 0.005 * kSampleRate;  // 5 ms, avoids clicks
    static constexpr double kVoiceAmp = 5500.0;

    SplitMix64 rng(seed);
    std::vector<int16_t> s(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        // The chord index wraps after four notes, so the progression repeats every two seconds,
        // while n restarts at 0 with each chord.
        const auto& chord = kChords[(i / kNote) % 4];
        const double n = static_cast<double>(i % kNote);
        // The envelope starts at 0, rises linearly over the attack, and decays throughout; by the
        // end of the half second it is near exp(-2), about 0.14.
        const double env = std::min(1.0, n / kAttack) * std::exp(-4.0 * n / kSampleRate);
        const double t = static_cast<double>(i) / kSampleRate;
        double l = 0, r = 0;
        for (int v = 0; v < 3; ++v) {
            const double x = std::sin(2 * std::numbers::pi * chord[v] * t) +
                             0.3 * std::sin(4 * std::numbers::pi * chord[v] * t);  // 2nd harmonic
            l += kPanL[v] * x;
            // The two weights of a voice add up to 1.4, so the lowest goes 1.0 left and 0.4 right,
            // the middle one 0.7 to both, and the highest the reverse of the lowest.
            r += (1.4 - kPanL[v]) * x;
        }
        // The clamp has room to spare: a voice stays within 1.3 and the weights of a channel sum
        // to 2.1, so the peak is below 5500 * 2.73 + 24 = 15039. Left draws its noise before
        // right, and swapping the two lines would change the signal for a given seed.
        s[2 * i] = clamp16(kVoiceAmp * env * l + noise_sample(rng, 24));
        s[2 * i + 1] = clamp16(kVoiceAmp * env * r + noise_sample(rng, 24));
    }
    return s;
}

// ---- WAV bytes -------------------------------------------------------------

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    out.reserve(2 * samples.size());
    for (int16_t v : samples) put_u16(out, static_cast<uint16_t>(v));
    return out;
}

// n counts data bytes, not samples or pairs. For n = 4 the two length fields hold 40 and 4, and
// the finished file has 48 bytes.
std::vector<uint8_t> canonical_header(uint32_t n) {
    std::vector<uint8_t> out;
    out.reserve(44);
    put_id(out, "RIFF");           //  0
    put_u32(out, n + 36);          //  4 riff_length: everything after this field
    put_id(out, "WAVE");           //  8
    put_id(out, "fmt ");           // 12
    put_u32(out, 16);              // 16 fmt length
    put_u16(out, 1);               // 20 format tag: PCM
    put_u16(out, 2);               // 22 channels
    put_u32(out, kSampleRate);     // 24 sample rate
    put_u32(out, kSampleRate * 4); // 28 byte rate
    put_u16(out, 4);               // 32 block align
    put_u16(out, 16);              // 34 bits per sample
    put_id(out, "data");           // 36
    put_u32(out, n);               // 40 data length
    return out;
}

std::vector<uint8_t> canonical_wav(const std::vector<uint8_t>& pcm_data) {
    std::vector<uint8_t> out = canonical_header(static_cast<uint32_t>(pcm_data.size()));
    out.insert(out.end(), pcm_data.begin(), pcm_data.end());  // 44
    return out;
}

// Changes just the tag and the length; the length of 40 makes fmt keep the extension fields it
// would otherwise cut off.
FmtChunk FmtChunk::extensible() {
    FmtChunk f;
    f.format_tag = 0xFFFE;
    f.length = 40;
    return f;
}

WavBuilder& WavBuilder::ids(std::string_view riff_id, std::string_view form_type) {
    assert(riff_id.size() == 4 && form_type.size() == 4);
    riff_id_ = riff_id;
    form_type_ = form_type;
    return *this;
}

WavBuilder& WavBuilder::riff_length(uint32_t declared) {
    riff_length_ = declared;
    return *this;
}

// A declared length changes the size field alone; the bytes written and the padding follow the
// real body. Five bytes with padding take 8 + 5 + 1 = 14 bytes, and the size field still says 5,
// as RIFF leaves the pad byte out.
WavBuilder& WavBuilder::chunk(std::string_view id, const std::vector<uint8_t>& body, Pad pad,
                              std::optional<uint32_t> declared) {
    put_id(body_, id);
    put_u32(body_, declared.value_or(static_cast<uint32_t>(body.size())));
    body_.insert(body_.end(), body.begin(), body.end());
    if (pad == Pad::yes && body.size() % 2 == 1) body_.push_back(0);
    return *this;
}

WavBuilder& WavBuilder::fmt(const Fmt& f) {
    std::vector<uint8_t> b;
    put_u16(b, f.format_tag);
    put_u16(b, f.channels);
    put_u32(b, f.sample_rate);
    put_u32(b, f.byte_rate);
    put_u16(b, f.block_align);
    put_u16(b, f.bits_per_sample);
    // All fields are written first and the resize below cuts them to length. The extension size
    // defaults to what follows the first 18 bytes: 22 for a length of 40, 0 for 18; at 16 this
    // field itself is cut away.
    put_u16(b, f.cb_size.value_or(f.length >= 18 ? static_cast<uint16_t>(f.length - 18) : 0));
    put_u16(b, f.valid_bits);
    put_u32(b, f.channel_mask);
    b.insert(b.end(), f.sub_format.begin(), f.sub_format.end());
    b.resize(f.length, 0);  // keep the first `length` bytes, zero-fill beyond 40
    return chunk("fmt ", b);
}

WavBuilder& WavBuilder::data(const std::vector<uint8_t>& body, std::optional<uint32_t> declared,
                             Pad pad) {
    return chunk("data", body, pad, declared);
}

WavBuilder& WavBuilder::raw(const std::vector<uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

// n counts from the start of the file, the 12 header bytes included, and takes effect in bytes().
WavBuilder& WavBuilder::truncate(size_t n) {
    truncate_at_ = n;
    return *this;
}

std::vector<uint8_t> WavBuilder::bytes() const {
    std::vector<uint8_t> out;
    out.reserve(12 + body_.size());
    put_id(out, riff_id_);
    // The default covers the form type and the chunks but not the first 8 bytes: one chunk with a
    // 16-byte body makes 24 + 4 = 28.
    put_u32(out, riff_length_.value_or(static_cast<uint32_t>(body_.size() + 4)));
    put_id(out, form_type_);
    out.insert(out.end(), body_.begin(), body_.end());
    // The cut comes last, so the length fields still describe the whole file. A limit at or beyond
    // the end changes nothing.
    if (truncate_at_ && *truncate_at_ < out.size()) out.resize(*truncate_at_);
    return out;
}

// ---- files -----------------------------------------------------------------

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot open for writing: " + path);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("write failed: " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open for reading: " + path);
    // This iterator reads raw characters without skipping whitespace, which would corrupt binary
    // data. An empty file gives an empty vector.
    std::vector<uint8_t> out{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (f.bad()) throw std::runtime_error("read failed: " + path);
    return out;
}

}  // namespace wavgen
