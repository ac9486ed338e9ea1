// The per-block kernels are built twice: for any x86-64, and for processors
// with AVX2, BMI2 and LZCNT (x86-64-v3), whose count-leading-zeros and
// flag-free shifts shorten the chains from one code to the next; the
// loader picks one at start-up. Everything they call is compiled into them.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define TOLVO_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define TOLVO_KERNEL
#endif
