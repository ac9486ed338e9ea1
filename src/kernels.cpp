// Which build of the per-block kernels a call takes.
#include "records.h"

#ifdef TOLVO_KERNEL_V3
#include <cpuid.h>

namespace {

// x86-64-v3: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE, with the
// system saving the AVX registers.
bool processor_runs_v3() {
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

const bool processor_v3 = processor_runs_v3();

}  // namespace

std::atomic<bool> kernel_build_v3{processor_v3};

void use_portable_kernels(bool on) { kernel_build_v3.store(!on && processor_v3, std::memory_order_relaxed); }

#else

void use_portable_kernels(bool) {}

#endif
