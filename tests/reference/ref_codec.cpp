// Reference model of the tolvo compressed format; see ref_codec.h.
//
// Layout of a .tvo file:
//   24-byte header (little-endian):
//     0  "TLVO"
//     4  u16 header_version     (1; not checked on reading)
//     6  u16 encoder_version    (1..3)
//     8  u16 predictor_version  (1..6)
//    10  u16 k_history_size     (1..256)
//    12  u32 data_length        (bytes of PCM data)
//    16  u32 frame_size         (16-bit values per frame)
//    20  u16 use_stereo         (1 or 0)
//    22  u16 reserved           (0; not read)
//   then the bit stream as 32-bit words, closing word last.
//
// Bit stream: the data is coded as P = ceil(data_length / 4) stereo pairs,
// the missing bytes of a short last pair taken as zero. Pairs are grouped in
// frames of frame_size / 2 pairs (the last one may be shorter). In predictor
// mode 6 every frame opens with a 3-bit ave order code and a 3-bit mid order
// code. Every pair then carries the mid residual code followed by the ave
// residual code.

#include "ref_codec.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace ref {
namespace {

// The largest residual magnitude a valid stream can hold: order 3 on the mid
// channel, 8 * 65535.
constexpr uint64_t kMaxMagnitude = 524280;

// A decoder-side refusal: the file is not a stream this format can produce.
class Corrupt : public std::runtime_error {
public:
    explicit Corrupt(const std::string& what) : std::runtime_error(what) {}
};

// ---------------------------------------------------------------------------
// Bits

// Collects the stream as a string of '0' and '1', one bit per push.
class BitWriter {
public:
    void put_bit(int bit) { bits_.push_back(bit != 0 ? '1' : '0'); }

    // A field of `length` bits, most significant bit first.
    void put_field(uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            put_bit(static_cast<int>((value >> i) & 1u));
        }
    }

    const std::string& bits() const { return bits_; }

private:
    std::string bits_;
};

// Reads the words after the header one bit at a time. Only whole 4-byte
// words count; a shorter tail is not part of the stream.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& file, size_t offset) {
        size_t word_total = (file.size() - offset) / 4;
        for (size_t w = 0; w < word_total; ++w) {
            size_t at = offset + 4 * w;
            uint32_t word = static_cast<uint32_t>(file[at]) |
                            (static_cast<uint32_t>(file[at + 1]) << 8) |
                            (static_cast<uint32_t>(file[at + 2]) << 16) |
                            (static_cast<uint32_t>(file[at + 3]) << 24);
            words_.push_back(word);
        }
    }

    size_t word_count() const { return words_.size(); }

    int get_bit() {
        if (position_ >= words_.size() * 32) {
            throw Corrupt("the stream ends while bits are still needed");
        }
        uint32_t word = words_[position_ / 32];
        int shift = 31 - static_cast<int>(position_ % 32);
        ++position_;
        return static_cast<int>((word >> shift) & 1u);
    }

    // A field of `length` bits, most significant bit first.
    uint32_t get_field(int length) {
        uint32_t value = 0;
        for (int i = 0; i < length; ++i) {
            value = (value << 1) | static_cast<uint32_t>(get_bit());
        }
        return value;
    }

private:
    std::vector<uint32_t> words_;
    size_t position_ = 0;  // index of the next bit in the stream
};

// ---------------------------------------------------------------------------
// K adaptation
//
// Every channel starts with K = 8. Encoder 1 keeps one K for both channels,
// encoder 2 one per channel; both move K halfway to each new estimate,
// rounding up. Encoder 3 keeps the last k_history_size estimates per channel
// in a ring and uses their mean, rounded up; the mid and ave estimates of a
// pair go to the same ring slot, and the slot advances after the ave one.

constexpr int kMid = 0;
constexpr int kAve = 1;

struct KState {
    int encoder = 3;
    int history_size = 32;
    int32_t history[2][256];  // [channel][slot]
    int position = 0;         // encoder 3: the slot the next pair writes

    KState(int enc, int size) : encoder(enc), history_size(size) {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < 256; ++i) {
                history[c][i] = 8;
            }
        }
    }

    int get_k(int channel) const {
        if (encoder == 1) {
            return history[kMid][0];
        }
        if (encoder == 2) {
            return history[channel][0];
        }
        int32_t sum = 0;
        for (int i = 0; i < history_size; ++i) {
            sum += history[channel][i];
        }
        return (sum + history_size - 1) / history_size;
    }

    void update(int channel, int estimate) {
        if (encoder == 1) {
            history[kMid][0] = (history[kMid][0] + estimate + 1) / 2;
        } else if (encoder == 2) {
            history[channel][0] = (history[channel][0] + estimate + 1) / 2;
        } else {
            history[channel][position] = estimate;
            if (channel == kAve) {
                position = position + 1;
                if (position == history_size) {
                    position = 0;
                }
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Residual codes: sign bit (1 for zero and above), q = m >> K zero bits, a
// one bit, then the K low bits of m.

void put_residual(BitWriter& out, int64_t residual, int k) {
    out.put_bit(residual >= 0 ? 1 : 0);
    uint64_t magnitude = static_cast<uint64_t>(residual >= 0 ? residual : -residual);
    uint64_t quotient = magnitude >> k;
    for (uint64_t i = 0; i < quotient; ++i) {
        out.put_bit(0);
    }
    out.put_bit(1);
    for (int i = k - 1; i >= 0; --i) {
        out.put_bit(static_cast<int>((magnitude >> i) & 1u));
    }
}

void encode_residual(BitWriter& out, KState& ks, int channel, int64_t residual) {
    int k = ks.get_k(channel);
    put_residual(out, residual, k);
    uint64_t magnitude = static_cast<uint64_t>(residual >= 0 ? residual : -residual);
    ks.update(channel, static_cast<int>(new_k(static_cast<uint32_t>(magnitude))));
}

int64_t decode_residual(BitReader& in, KState& ks, int channel) {
    int k = ks.get_k(channel);
    int sign = in.get_bit();
    uint64_t quotient = 0;
    while (in.get_bit() == 0) {
        ++quotient;
        // Stop as soon as the magnitude can no longer be valid, whatever the
        // low bits; this also keeps a long zero run from overflowing.
        if ((quotient << k) > kMaxMagnitude) {
            throw Corrupt("a residual magnitude above 524280");
        }
    }
    uint64_t low = in.get_field(k);
    uint64_t magnitude = (quotient << k) | low;
    if (magnitude > kMaxMagnitude) {
        throw Corrupt("a residual magnitude above 524280");
    }
    ks.update(channel, static_cast<int>(new_k(static_cast<uint32_t>(magnitude))));
    int64_t m = static_cast<int64_t>(magnitude);
    return sign == 1 ? m : -m;
}

// ---------------------------------------------------------------------------
// Prediction
//
// A residual is the prediction minus the value, so the decoder gets the value
// back as the prediction minus the residual. Each channel keeps its own last
// four values, newest first.

struct History {
    int64_t h[4] = {0, 0, 0, 0};  // h[0] newest

    void push(int64_t value) {
        h[3] = h[2];
        h[2] = h[1];
        h[1] = h[0];
        h[0] = value;
    }
};

int64_t predict(const History& hist, int order) {
    const int64_t h1 = hist.h[0];
    const int64_t h2 = hist.h[1];
    const int64_t h3 = hist.h[2];
    if (order == 0) {
        return 0;
    }
    if (order == 1) {
        return h1;
    }
    if (order == 2) {
        return 2 * h1 - h2;
    }
    return 3 * (h1 - h2) + h3;
}

// Mode 5: the order that would best have predicted the newest value from the
// ones before it; ties keep the lower order.
int order_from_last_values(const History& hist) {
    const int64_t h1 = hist.h[0];
    const int64_t h2 = hist.h[1];
    const int64_t h3 = hist.h[2];
    const int64_t h4 = hist.h[3];
    int64_t err[4];
    err[0] = 0 - h1;
    err[1] = h2 - h1;
    err[2] = (2 * h2 - h3) - h1;
    err[3] = (3 * (h2 - h3) + h4) - h1;
    int best = 0;
    for (int o = 1; o <= 3; ++o) {
        if (std::llabs(err[o]) < std::llabs(err[best])) {
            best = o;
        }
    }
    return best;
}

// Modes 1..5 (mode 6 takes its orders from the frame's order codes).
int order_for_mode(int mode, const History& hist) {
    if (mode >= 1 && mode <= 4) {
        return mode - 1;
    }
    return order_from_last_values(hist);
}

// Order code of a frame: code = order + 1; a code the encoder never writes
// (0, 5, 6, 7) means order 3.
int order_of_code(uint32_t code) {
    if (code >= 1 && code <= 4) {
        return static_cast<int>(code) - 1;
    }
    return 3;
}

// ---------------------------------------------------------------------------
// Samples

struct Pair {
    int64_t left;
    int64_t right;
};

int64_t sample_at(const std::vector<uint8_t>& bytes, size_t at) {
    uint16_t raw = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    return static_cast<int16_t>(raw);
}

// ceil(D / 4) pairs; bytes past the end of the data read as zero.
std::vector<Pair> pairs_of(const std::vector<uint8_t>& pcm) {
    size_t pair_count = (pcm.size() + 3) / 4;
    std::vector<uint8_t> padded(pcm);
    padded.resize(pair_count * 4, 0);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < pair_count; ++i) {
        pairs.push_back(Pair{sample_at(padded, 4 * i), sample_at(padded, 4 * i + 2)});
    }
    return pairs;
}

// The stereo transform: mid = L - R, ave = R + (L - R) / 2 (truncating).
int64_t mid_of(const Pair& p) { return p.left - p.right; }
int64_t ave_of(const Pair& p) { return p.right + (p.left - p.right) / 2; }

void append_sample(std::vector<uint8_t>& out, int64_t value) {
    uint16_t raw = static_cast<uint16_t>(static_cast<int16_t>(value));
    out.push_back(static_cast<uint8_t>(raw & 0xFF));
    out.push_back(static_cast<uint8_t>(raw >> 8));
}

// Mode 6: for each channel the order with the smallest sum of absolute
// residuals over the frame, ties to the lower order. The trial always runs on
// the stereo-transformed values, starting from the real predictor histories,
// whether or not the transform is used for coding.
void choose_frame_orders(const History& mid_hist, const History& ave_hist,
                         const std::vector<Pair>& pairs, size_t begin, size_t end,
                         int& mid_order, int& ave_order) {
    int64_t mid_sum[4] = {0, 0, 0, 0};
    int64_t ave_sum[4] = {0, 0, 0, 0};
    for (int o = 0; o < 4; ++o) {
        History trial_mid = mid_hist;
        History trial_ave = ave_hist;
        for (size_t i = begin; i < end; ++i) {
            int64_t mid = mid_of(pairs[i]);
            int64_t ave = ave_of(pairs[i]);
            mid_sum[o] += std::llabs(predict(trial_mid, o) - mid);
            ave_sum[o] += std::llabs(predict(trial_ave, o) - ave);
            trial_mid.push(mid);
            trial_ave.push(ave);
        }
    }
    mid_order = 0;
    ave_order = 0;
    for (int o = 1; o < 4; ++o) {
        if (mid_sum[o] < mid_sum[mid_order]) {
            mid_order = o;
        }
        if (ave_sum[o] < ave_sum[ave_order]) {
            ave_order = o;
        }
    }
}

// ---------------------------------------------------------------------------
// Header

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

uint32_t get_u16(const std::vector<uint8_t>& in, size_t at) {
    return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8);
}

uint32_t get_u32(const std::vector<uint8_t>& in, size_t at) {
    return get_u16(in, at) | (get_u16(in, at + 2) << 16);
}

// ---------------------------------------------------------------------------
// Decoder

std::vector<uint8_t> decode_or_throw(const std::vector<uint8_t>& tvo) {
    if (tvo.size() < 24) {
        throw Corrupt("the file is shorter than the 24-byte header");
    }
    if (tvo[0] != 'T' || tvo[1] != 'L' || tvo[2] != 'V' || tvo[3] != 'O') {
        throw Corrupt("the file does not start with TLVO");
    }
    const uint32_t encoder = get_u16(tvo, 6);
    const uint32_t mode = get_u16(tvo, 8);
    const uint32_t history_size = get_u16(tvo, 10);
    const uint32_t data_length = get_u32(tvo, 12);
    uint32_t frame_size = get_u32(tvo, 16);
    const uint32_t use_stereo = get_u16(tvo, 20);

    if (encoder < 1 || encoder > 3) {
        throw Corrupt("invalid encoder version");
    }
    if (mode < 1 || mode > 6) {
        throw Corrupt("invalid predictor version");
    }
    if (history_size < 1 || history_size > 256) {
        throw Corrupt("invalid K history size");
    }
    if (frame_size < 64) {
        // Only the frame-adaptive mode needs the frame size to decode; the
        // other modes take 1024, and the stereo flag goes unchecked.
        if (mode == 6) {
            throw Corrupt("invalid frame size");
        }
        frame_size = 1024;
    } else if (use_stereo > 1) {
        throw Corrupt("invalid stereo option");
    }

    BitReader in(tvo, 24);
    if (in.word_count() == 0) {
        throw Corrupt("no stream word after the header");
    }

    const uint64_t pair_count = (static_cast<uint64_t>(data_length) + 3) / 4;
    const uint64_t pairs_per_frame = frame_size / 2;

    KState ks(static_cast<int>(encoder), static_cast<int>(history_size));
    History mid_hist;
    History ave_hist;
    int ave_order = 0;
    int mid_order = 0;

    if (mode == 6 && pair_count > 0) {
        ave_order = order_of_code(in.get_field(3));
        mid_order = order_of_code(in.get_field(3));
    }

    std::vector<uint8_t> out;
    for (uint64_t p = 0; p < pair_count; ++p) {
        int64_t mid_residual = decode_residual(in, ks, kMid);
        int64_t ave_residual = decode_residual(in, ks, kAve);

        int mo = mode == 6 ? mid_order : order_for_mode(static_cast<int>(mode), mid_hist);
        int ao = mode == 6 ? ave_order : order_for_mode(static_cast<int>(mode), ave_hist);
        int64_t mid = predict(mid_hist, mo) - mid_residual;
        int64_t ave = predict(ave_hist, ao) - ave_residual;
        mid_hist.push(mid);
        ave_hist.push(ave);

        int64_t left = mid;
        int64_t right = ave;
        if (use_stereo == 1) {
            right = ave - mid / 2;
            left = mid + right;
        }
        if (left < -32768 || left > 32767 || right < -32768 || right > 32767) {
            throw Corrupt("a restored sample outside the 16-bit range");
        }
        append_sample(out, left);
        append_sample(out, right);

        // A new frame opens after every full frame while pairs remain.
        if (mode == 6 && (p + 1) % pairs_per_frame == 0 && p + 1 < pair_count) {
            ave_order = order_of_code(in.get_field(3));
            mid_order = order_of_code(in.get_field(3));
        }
    }
    out.resize(data_length);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public pieces

uint32_t new_k(uint32_t magnitude) {
    if (magnitude < 3) {
        return 0;
    }
    // The largest k with 2^k < m, i.e. floor(log2(m - 1)).
    uint32_t v = magnitude - 1;
    uint32_t k = 0;
    while (v > 1) {
        v >>= 1;
        ++k;
    }
    return k;
}

std::string rice_code_bits(int32_t residual, int K) {
    if (K < 0 || K > 31) {
        throw std::invalid_argument("K must be 0..31");
    }
    BitWriter out;
    put_residual(out, residual, K);
    return out.bits();
}

std::vector<uint8_t> pack_bits(const std::string& bits) {
    // floor(B / 32) complete or partial words plus the closing word.
    std::vector<uint32_t> words(bits.size() / 32 + 1, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            words[i / 32] |= 1u << (31 - i % 32);
        } else if (bits[i] != '0') {
            throw std::invalid_argument("bits must be '0' or '1'");
        }
    }
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        put_u32(out, w);
    }
    return out;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& pcm, const Settings& s) {
    if (s.encoder < 1 || s.encoder > 3) {
        throw std::invalid_argument("encoder must be 1..3");
    }
    if (s.predictor_mode < 1 || s.predictor_mode > 6) {
        throw std::invalid_argument("predictor_mode must be 1..6");
    }
    if (s.k_history_size < 1 || s.k_history_size > 256) {
        throw std::invalid_argument("k_history_size must be 1..256");
    }
    if (pcm.size() > 0xFFFFFFFFu) {
        throw std::invalid_argument("data chunk longer than 4 GiB");
    }
    const uint32_t data_length = static_cast<uint32_t>(pcm.size());

    // The frame size in 16-bit values: no more than the data length (bytes),
    // at least 64, and even so that frames hold whole pairs.
    uint32_t frame_size = std::min(s.frame_size, data_length);
    frame_size = std::max<uint32_t>(64, frame_size);
    frame_size -= frame_size % 2;

    std::vector<uint8_t> file;
    file.push_back('T');
    file.push_back('L');
    file.push_back('V');
    file.push_back('O');
    put_u16(file, 1);
    put_u16(file, static_cast<uint32_t>(s.encoder));
    put_u16(file, static_cast<uint32_t>(s.predictor_mode));
    put_u16(file, static_cast<uint32_t>(s.k_history_size));
    put_u32(file, data_length);
    put_u32(file, frame_size);
    put_u16(file, s.use_stereo ? 1 : 0);
    put_u16(file, 0);

    const std::vector<Pair> pairs = pairs_of(pcm);
    const size_t pairs_per_frame = frame_size / 2;

    KState ks(s.encoder, s.k_history_size);
    History mid_hist;
    History ave_hist;
    BitWriter out;

    for (size_t begin = 0; begin < pairs.size(); begin += pairs_per_frame) {
        const size_t end = std::min(pairs.size(), begin + pairs_per_frame);

        int mid_order = 0;
        int ave_order = 0;
        if (s.predictor_mode == 6) {
            choose_frame_orders(mid_hist, ave_hist, pairs, begin, end, mid_order, ave_order);
            out.put_field(static_cast<uint32_t>(ave_order + 1), 3);
            out.put_field(static_cast<uint32_t>(mid_order + 1), 3);
        }

        for (size_t i = begin; i < end; ++i) {
            int64_t mid = pairs[i].left;
            int64_t ave = pairs[i].right;
            if (s.use_stereo) {
                mid = mid_of(pairs[i]);
                ave = ave_of(pairs[i]);
            }
            int mo = s.predictor_mode == 6 ? mid_order : order_for_mode(s.predictor_mode, mid_hist);
            int ao = s.predictor_mode == 6 ? ave_order : order_for_mode(s.predictor_mode, ave_hist);
            int64_t mid_residual = predict(mid_hist, mo) - mid;
            int64_t ave_residual = predict(ave_hist, ao) - ave;
            mid_hist.push(mid);
            ave_hist.push(ave);

            encode_residual(out, ks, kMid, mid_residual);
            encode_residual(out, ks, kAve, ave_residual);
        }
    }

    std::vector<uint8_t> words = pack_bits(out.bits());
    file.insert(file.end(), words.begin(), words.end());
    return file;
}

Decoded decode(const std::vector<uint8_t>& tvo) {
    Decoded result;
    try {
        result.pcm = decode_or_throw(tvo);
        result.ok = true;
    } catch (const Corrupt& e) {
        result.ok = false;
        result.error = e.what();
        result.pcm.clear();
    }
    return result;
}

}  // namespace ref
