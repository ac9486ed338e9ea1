// MD5 as RFC 1321 gives it: 64-byte blocks, four rounds of sixteen steps,
// the length in bits at the end, all words little-endian.
#include "md5.h"

#include <algorithm>
#include <cstring>

namespace {

// One constant per step, indexed by the step number 0 to 63 across all four rounds.
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation by round, then by step modulo 4.
constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Needs n from 1 to 31, since a shift by 32 is undefined; kShifts stays within 4 to 23.
uint32_t rotate_left(uint32_t x, int n) { return x << n | x >> (32 - n); }

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, pending_{} {}

void Md5::block(const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(p + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        // Which of the sixteen words this step takes. Each round visits all of them in its own
        // order: round 1 starts with words 1, 6, 11, round 2 with 5, 8, 11.
        int k;
        switch (round) {
            case 0: f = (b & c) | (~b & d); k = i; break;
            case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        const uint32_t next = b + rotate_left(a + f + kSines[i] + x[k], kShifts[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

// Input may come in pieces of any size. Between calls pending_ holds fewer than 64 bytes, which
// hex() relies on for its padding.
void Md5::update(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    length_ += bytes;
    if (pending_bytes_ > 0) {
        const size_t n = std::min(bytes, sizeof pending_ - pending_bytes_);
        std::memcpy(pending_ + pending_bytes_, p, n);
        pending_bytes_ += n;
        p += n;
        bytes -= n;
        // Still short of a block: p is used up, and going on would overwrite the pending bytes.
        if (pending_bytes_ < sizeof pending_) return;
        block(pending_);
        pending_bytes_ = 0;
    }
    for (; bytes >= 64; p += 64, bytes -= 64) block(p);
    std::memcpy(pending_, p, bytes);
    pending_bytes_ = bytes;
}

std::string Md5::hex() {
    // A one bit, zeros to 56 bytes of the last block, the length in bits.
    const uint64_t bits = length_ * 8;
    // 72 bytes cover the longest case: 56 pending bytes need 64 of padding and 8 of length.
    uint8_t tail[72] = {0x80};
    // With 3 bytes pending, pad is 53 and 3 + 53 + 8 fills one block. With 60 pending the length
    // no longer fits, so pad is 60 and 60 + 60 + 8 fills two.
    const size_t pad = pending_bytes_ < 56 ? 56 - pending_bytes_ : 120 - pending_bytes_;
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<uint8_t>(bits >> (8 * i));
    // This adds to length_ as well, which is why bits is taken beforehand. It ends on a block
    // boundary, so state_ is final.
    update(tail, pad + 8);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint32_t word : state_) {
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<uint8_t>(word >> (8 * i));
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}
