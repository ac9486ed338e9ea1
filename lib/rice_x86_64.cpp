// The hand-written x86-64 decoding loop of encoder 3, built with the CMake
// option TOLVO_ASM_DECODER (on by default on x86-64) and taken by decoders
// not kept to the portable loops (TOLVO_FLAG_PORTABLE_LOOPS) on processors
// that run it. It decodes the recordings 7 to 8 % faster end to end than
// the portable loop of rice_decode.cpp.
#include <cpuid.h>

#include <cstddef>
#include <cstdint>

#include "rice.h"
#include "rice_work.h"

bool scan_supported() {
    static const bool has = [] {
        unsigned a, b, c, d;
        const bool movbe = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE);
        const bool bmi2 = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI2);
        const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
        return movbe && bmi2 && lzcnt;
    }();
    return has;
}

// An encoder-3 run (window of 18 or more) for processors with BMI2, LZCNT
// and MOVBE, written out by hand: the steps of pairs3, with every value of
// the loop in a register of its own (compilers spill three or four of them
// here), arranged for the two chains that bound the loop, from one code's
// position to the next and from a K through its magnitude to the next K:
// - a code's length after its sign is q + K + 1 (q its count of zeros),
//   one LEA (for the mid code q + K, and the top-up takes off the one);
//   its field (the stop bit and the K low bits) is the value of that many
//   top bits of the rest, which one shift right by minus the length brings
//   down (shift counts are taken modulo 64; NOT of the length less one is
//   the same count); the next K is the table's mean plus a carry;
// - shifts run on fewer of the processor's units than other arithmetic,
//   so the loop has as few as it can: none for the ave sign (below), and a
//   table instead of one for the bytes a top-up moves on;
// - the ave code's bits are the mid code's rest moved on by two more bits
//   and then by the mid length less one, so they do not wait for the
//   bits after the mid code;
// - the window sum less the entry that leaves it is formed before the new
//   estimate arrives;
// - the count of bits at hand goes down by each length as it is known, and
//   a pair longer than the bits at hand leaves it negative;
// - the magnitudes go to the work as they are, with the bits the mid code
//   starts with (its sign on top) and the mid code's length after its sign
//   less one, which places the ave sign; sign_run signs them;
// - the mid K and window sum are updated before the ave code is read; a
//   pair left to the caller works them and the bits at hand back out from
//   what the pair stored, so that the loop stores nothing else.
// `fresh` is where pair i's estimates go, at fresh[2i].
size_t scan_run3(Encoder3Work* w, uint32_t* fresh, size_t i, size_t stop, PairCache& pc,
                                   uint32_t& p_mid_ref, uint32_t& p_ave_ref, uint32_t& k_mid_ref,
                                   uint32_t& k_ave_ref) {
    uint64_t cache = pc.cache, avail = pc.avail, bp = pc.bp;
    uint64_t k_mid = k_mid_ref, k_ave = k_ave_ref, p_mid = p_mid_ref, p_ave = p_ave_ref;
    uint64_t j = i;
    w->slots[0] = stop;
    uint64_t t0, t1, t2, t3;
    // Literal in the text below (an asm statement takes 30 operands).
    static_assert(kWorkPairs == 1024 && offsetof(Encoder3Work, sign) == offsetof(Encoder3Work, res) + 8 * 1024);
    // The top-up reads the copy at the work's own address.
    static_assert(offsetof(Encoder3Work, swapped) == 0);
    static_assert(kMaxMagnitude - 1 == 524279);
    asm volatile(
        "1:\n\t"
        // Top up the cache to at least 56 bits; take off the two signs and
        // the one of the mid length that is not in its LEA.
        "movbe (%[w],%[bp]), %[t0]\n\t"
        "shrx %[av], %[t0], %[t0]\n\t"
        "or %[t0], %[c]\n\t"
        "movzbl %c[tb](%[w],%[av]), %k[t0]\n\t"
        "add %[t0], %[bp]\n\t"
        "or $56, %k[av]\n\t"
        "sub $3, %[av]\n\t"
        // The mid code: t2 its length less one, t1 its magnitude, t3 the
        // bits after it less the ave code's sign, shifted straight from
        // the bits after the mid sign moved on by two.
        "mov %[c], %c[res]+8*1024(%[w],%[j],8)\n\t"
        "lea (%[c],%[c]), %[t0]\n\t"
        "lzcnt %[t0], %[t1]\n\t"
        "lea 0(,%[t0],4), %[t3]\n\t"
        "lea (%[t1],%[km]), %[t2]\n\t"
        "sub %[t2], %[av]\n\t"
        "shlx %[t2], %[t3], %[t3]\n\t"
        "mov %[t2], %c[res]+8*1024+8*1024(%[w],%[j],8)\n\t"
        "not %[t2]\n\t"
        "shrx %[t2], %[t0], %[t0]\n\t"
        "dec %[t1]\n\t"
        "shlx %[km], %[t1], %[t1]\n\t"
        "add %[t0], %[t1]\n\t"
        "mov %k[t1], %c[res](%[w],%[j],4)\n\t"
        // Its estimate (past the table: 10 below), the next mid K and the
        // window.
        "cmp $4095, %[t1]\n\t"
        "ja 10f\n\t"
        "movzbl %c[nk](%[w],%[t1]), %k[t0]\n"
        "11:\n\t"
        "mov %k[pm], %k[t2]\n\t"
        "sub %c[old](%[w],%[j],8), %k[t2]\n\t"
        "mov %c[step]+4(%[w],%[pm],8), %k[km]\n\t"
        "cmp %k[t1], %c[step](%[w],%[pm],8)\n\t"
        "adc $0, %[km]\n\t"
        "mov %k[t0], (%[fresh],%[j],8)\n\t"
        "lea (%[t2],%[t0]), %k[pm]\n\t"
        // The ave code: t1 its magnitude, t0 the bits after the pair.
        "lzcnt %[t3], %[t1]\n\t"
        "lea 1(%[t1],%[ka]), %[t0]\n\t"
        "sub %[t0], %[av]\n\t"
        "js 8f\n\t"
        "mov %[t0], %[t2]\n\t"
        "neg %[t2]\n\t"
        "shrx %[t2], %[t3], %[t2]\n\t"
        "shlx %[t0], %[t3], %[t0]\n\t"
        "dec %[t1]\n\t"
        "shlx %[ka], %[t1], %[t1]\n\t"
        "add %[t2], %[t1]\n\t"
        "mov %k[t1], %c[res]+4*1024(%[w],%[j],4)\n\t"
        "cmp $4095, %[t1]\n\t"
        "ja 12f\n\t"
        "mov %[t0], %[c]\n\t"
        "movzbl %c[nk](%[w],%[t1]), %k[t3]\n"
        "13:\n\t"
        "mov %k[pa], %k[t2]\n\t"
        "sub %c[old]+4(%[w],%[j],8), %k[t2]\n\t"
        "mov %c[step]+4(%[w],%[pa],8), %k[ka]\n\t"
        "cmp %k[t1], %c[step](%[w],%[pa],8)\n\t"
        "adc $0, %[ka]\n\t"
        "mov %k[t3], 4(%[fresh],%[j],8)\n\t"
        "lea (%[t2],%[t3]), %k[pa]\n\t"
        "inc %[j]\n\t"
        "cmp %c[slots](%[w]), %[j]\n\t"
        "jne 1b\n\t"
        "jmp 9f\n"
        // The estimate of a magnitude past the table, floor(log2(m - 1));
        // a magnitude past the largest leaves the pair to the caller.
        "10:\n\t"
        "cmp $524279, %[t1]\n\t"
        "ja 7f\n\t"
        "lea -1(%[t1]), %k[t0]\n\t"
        "lzcnt %k[t0], %k[t0]\n\t"
        "xor $31, %k[t0]\n\t"
        "jmp 11b\n"
        "12:\n\t"
        "cmp $524279, %[t1]\n\t"
        "ja 16f\n\t"
        "mov %[t0], %[c]\n\t"
        "lea -1(%[t1]), %k[t3]\n\t"
        "lzcnt %k[t3], %k[t3]\n\t"
        "xor $31, %k[t3]\n\t"
        "jmp 13b\n"
        // A pair left to the caller: its mid K, sum and the bits at hand
        // as they were, worked back from what the pair stored, t0 the ave
        // length.
        "16:\n\t"
        "lzcnt %[t3], %[t0]\n\t"
        "lea 1(%[t0],%[ka]), %[t0]\n"
        "8:\n\t"
        "add %[t0], %[av]\n\t"
        "lea (%[c],%[c]), %[t1]\n\t"
        "lzcnt %[t1], %[t1]\n\t"
        "mov %c[res]+8*1024+8*1024(%[w],%[j],8), %[km]\n\t"
        "sub %[t1], %[km]\n\t"
        "sub (%[fresh],%[j],8), %k[pm]\n\t"
        "add %c[old](%[w],%[j],8), %k[pm]\n"
        "7:\n\t"
        "add %c[res]+8*1024+8*1024(%[w],%[j],8), %[av]\n\t"
        "add $3, %[av]\n"
        "9:"
        : [c] "+r"(cache), [av] "+r"(avail), [bp] "+r"(bp), [j] "+r"(j), [km] "+r"(k_mid), [ka] "+r"(k_ave),
          [pm] "+r"(p_mid), [pa] "+r"(p_ave), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
        : [w] "r"(w), [fresh] "r"(fresh), [res] "i"(offsetof(Encoder3Work, res)),
          [nk] "i"(offsetof(Encoder3Work, steps) + offsetof(KSteps, new_k_of)),
          [step] "i"(offsetof(Encoder3Work, steps) + offsetof(KSteps, of)),
          [slots] "i"(offsetof(Encoder3Work, slots)), [old] "i"(offsetof(Encoder3Work, win) + 4 * 2),
          [tb] "i"(offsetof(Encoder3Work, topup_bytes))
        : "cc", "memory");
    pc.cache = cache;
    pc.avail = static_cast<uint32_t>(avail);
    pc.bp = bp;
    p_mid_ref = static_cast<uint32_t>(p_mid);
    p_ave_ref = static_cast<uint32_t>(p_ave);
    k_mid_ref = static_cast<uint32_t>(k_mid);
    k_ave_ref = static_cast<uint32_t>(k_ave);
    return j;
}
