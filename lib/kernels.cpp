// Which build of the per-block kernels this processor runs.
#include "kernel.h"

#ifdef TOLVO_KERNEL_V3
#include <cpuid.h>

namespace {

// x86-64-v3: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE, with the
// system saving the AVX registers.
bool detect_v3() {
    unsigned a, b, c, d;
    constexpr unsigned leaf1 = bit_FMA | bit_MOVBE | bit_OSXSAVE | bit_AVX | bit_F16C;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & leaf1) != leaf1) return false;
    unsigned xcr0, high;
    asm("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if ((xcr0 & 6) != 6) return false;  // SSE and AVX state
    constexpr unsigned leaf7 = bit_AVX2 | bit_BMI | bit_BMI2;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & leaf7) != leaf7) return false;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
}

}  // namespace

bool processor_runs_v3() {
    static const bool v3 = detect_v3();
    return v3;
}

#else

bool processor_runs_v3() { return false; }

#endif
