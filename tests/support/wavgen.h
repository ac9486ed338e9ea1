// wavgen: synthetic audio and WAV files for tolvo's tests and demos.
//
// All generators return interleaved 16-bit stereo (L,R,L,R,...) with
// `pairs` sample frames, i.e. 2 * pairs values. Random signals use a private
// SplitMix64 generator, so a given seed produces the same samples with every
// compiler and standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wavgen {

inline constexpr uint32_t kSampleRate = 44100;

// Small, fast, well-mixed 64-bit PRNG (Steele/Lea/Flood SplitMix64).
struct SplitMix64 {
    uint64_t state;
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t next();
};

// ---- signal generators -----------------------------------------------------

std::vector<int16_t> silence(size_t pairs);

// Constant value per channel.
std::vector<int16_t> dc(size_t pairs, int16_t left, int16_t right);

// A pure tone; `amplitude` is in sample units (clamped to 32767).
struct Tone {
    double hz;
    double amplitude;
};
// Sines are computed with std::sin; libm differences can move an occasional
// sample by one LSB between platforms. Round-trip tests are unaffected.
std::vector<int16_t> sine(size_t pairs, Tone left, Tone right);

// Uniform white noise, channels independent. amplitude >= 32768 means the
// whole int16 range [-32768, 32767]; otherwise values lie in [-amplitude, amplitude].
inline constexpr uint32_t kFullScale = 32768;
std::vector<int16_t> white_noise(size_t pairs, uint64_t seed, uint32_t amplitude = kFullScale);

// Full-scale square wave: -32768 / 32767, switching every `half_period`
// frames (1 = alternate every frame). Right channel equals left when
// in_phase, otherwise it is the inverse (32767 where left is -32768).
std::vector<int16_t> square(size_t pairs, size_t half_period, bool in_phase);

// Triangle ramp over the full range: left starts at -32768 and moves by
// `step` per frame, reversing at the rails; right is its mirror image
// (falling while left rises). step is clamped to [1, 65535].
std::vector<int16_t> ramp(size_t pairs, uint32_t step);

// Music-like material: a chord progression of sines, each chord struck with
// a short attack and exponential decay, panned slightly differently per
// channel, plus a little noise. Peaks stay around -6 dBFS.
std::vector<int16_t> music(size_t pairs, uint64_t seed);

// ---- WAV bytes -------------------------------------------------------------

// Little-endian 16-bit PCM bytes.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples);

// The plain 44-byte header for 16-bit stereo 44100 Hz PCM, followed by
// pcm_data verbatim. pcm_data may have any length (odd, or not a whole
// number of frames); no pad byte is added, riff_length is data + 36.
std::vector<uint8_t> canonical_wav(const std::vector<uint8_t>& pcm_data);
// That header alone, for a data chunk of `data_length` bytes (riff_length
// wraps as a 32-bit field does).
std::vector<uint8_t> canonical_header(uint32_t data_length);

// Fields of a fmt chunk. The full 40-byte WAVE_FORMAT_EXTENSIBLE layout:
//   0 u16 format_tag      (1 = PCM, 3 = float, 0xFFFE = extensible)
//   2 u16 channels
//   4 u32 sample_rate
//   8 u32 byte_rate       (rate * block_align)
//  12 u16 block_align     (channels * bytes per sample)
//  14 u16 bits_per_sample
//  16 u16 cb_size         (bytes of extension that follow: 0 or 22)
//  18 u16 valid_bits
//  20 u32 channel_mask    (3 = front left | front right)
//  24 u8[16] sub_format   (GUID; first two bytes are the format tag)
// `length` selects how much of this is written: 16, 18 and 40 are the
// usual sizes; any other value cuts the layout short or zero-extends it.
struct FmtChunk {
    uint16_t format_tag = 1;
    uint16_t channels = 2;
    uint32_t sample_rate = kSampleRate;
    uint32_t byte_rate = kSampleRate * 4;
    uint16_t block_align = 4;
    uint16_t bits_per_sample = 16;
    uint32_t length = 16;
    std::optional<uint16_t> cb_size;  // default: length - 18 (0 if shorter)
    uint16_t valid_bits = 16;
    uint32_t channel_mask = 3;
    std::array<uint8_t, 16> sub_format = kPcmGuid;

    // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}.
    static constexpr std::array<uint8_t, 16> kPcmGuid = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

    // 40-byte extensible header describing the same 16-bit stereo PCM.
    static FmtChunk extensible();
};

// Builder for crafted and hostile WAV files.
//
// The file is "RIFF" <riff_length:u32> "WAVE" followed by whatever chunks
// were appended, in order. Unless overridden, riff_length is the real file
// size minus 8 (before truncation). Every chunk is <id:4> <length:u32 LE>
// <body>, plus an optional zero pad byte when the body has odd length.
struct WavBuilder {
    enum class Pad { yes, no };
    using Fmt = FmtChunk;

    // Replace the RIFF / WAVE identifiers (each exactly 4 characters).
    WavBuilder& ids(std::string_view riff_id, std::string_view form_type);
    // Declare a riff_length instead of computing it.
    WavBuilder& riff_length(uint32_t declared);

    // Arbitrary chunk; declared length defaults to body.size(). The pad byte
    // follows the body actually written (odd body.size()), not the declared
    // length, so mismatched lengths produce exactly the bytes asked for.
    WavBuilder& chunk(std::string_view id, const std::vector<uint8_t>& body,
                      Pad pad = Pad::yes, std::optional<uint32_t> declared = {});
    WavBuilder& fmt(const Fmt& f = {});
    WavBuilder& data(const std::vector<uint8_t>& body, std::optional<uint32_t> declared = {},
                     Pad pad = Pad::yes);
    // Bytes appended as-is after the chunks so far.
    WavBuilder& raw(const std::vector<uint8_t>& bytes);
    // Cut the finished file to its first n bytes (no effect if it is shorter).
    WavBuilder& truncate(size_t n);

    std::vector<uint8_t> bytes() const;

private:
    std::string riff_id_ = "RIFF";
    std::string form_type_ = "WAVE";
    std::optional<uint32_t> riff_length_;
    std::optional<size_t> truncate_at_;
    std::vector<uint8_t> body_;  // everything after the 12-byte RIFF header
};

// ---- files -----------------------------------------------------------------

// Both throw std::runtime_error on I/O failure.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace wavgen
