// The per-block kernels are built twice: for any x86-64, and for processors
// with AVX2, BMI2 and LZCNT (x86-64-v3), whose count-leading-zeros and
// flag-free shifts shorten the chains from one code to the next. Each call
// takes the second when the processor has it, with GCC and with clang
// (whose target_clones takes no flatten, and in clang 14 never picks an
// x86-64-v3 clone). Everything a kernel calls is compiled into it
// (TOLVO_KERNEL) before the kernel goes into its x86-64-v3 build: GCC then
// optimizes the whole of it for either build. Sanitizer builds have only
// the first: they check the code, not its speed.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVO_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__) && !defined(TOLVO_SANITIZED)
#define TOLVO_KERNEL_V3 1
#define TOLVO_KERNEL [[gnu::flatten]]
#else
#define TOLVO_KERNEL
#endif

// Whether this processor runs the x86-64-v3 build (and it is built): found
// once, from CPUID. Each coder keeps its own choice, which a flag can turn
// to the first build (TOLVO_FLAG_BASELINE_KERNELS).
bool processor_runs_v3();

// Kernel<body>::run(v3, ...) calls the kernel `body` in the build v3 says.
template <auto Body>
struct Kernel;
template <class R, class... A, R (*Body)(A...)>
struct Kernel<Body> {
#ifdef TOLVO_KERNEL_V3
    [[gnu::target("arch=x86-64-v3"), gnu::flatten]] static R v3(A... a) { return Body(a...); }
    static R run(bool v3_build, A... a) { return v3_build ? v3(a...) : Body(a...); }
#else
    static R run(bool, A... a) { return Body(a...); }
#endif
};
