// Records shared by every stage of the coding chain: the run context, the two
// file headers and the per-file coding state.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The per-block kernels are built twice: for any x86-64, and for processors with
// AVX2, BMI2 and LZCNT (x86-64-v3), whose count-leading-zeros and
// flag-free shifts shorten the chains from one code to the next. Each call
// takes the second when the processor has it, with GCC and with clang
// (whose target_clones takes no flatten, and in clang 14 never picks an
// x86-64-v3 clone). Everything a kernel calls is compiled into
// it (TOLVO_KERNEL) before the kernel goes into its x86-64-v3 build: GCC
// then optimizes the whole of it for either build. Sanitizer builds have
// only the first: they check the code, not its speed.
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

#ifdef TOLVO_KERNEL_V3
// Whether kernel calls take the x86-64-v3 build: set before main where the
// processor runs it (the first build runs until then), off while
// use_portable_kernels is on. A call costs one load of it.
extern std::atomic<bool> kernel_build_v3;
inline bool kernels_use_v3() { return kernel_build_v3.load(std::memory_order_relaxed); }
#else
inline bool kernels_use_v3() { return false; }
#endif
// While `on`, the kernels keep to their build for any x86-64 (for tests
// that check that both builds give the same results).
void use_portable_kernels(bool on);

// Kernel<body>::run(...) calls the kernel `body` in the build chosen above.
template <auto Body>
struct Kernel;
template <class R, class... A, R (*Body)(A...)>
struct Kernel<Body> {
#ifdef TOLVO_KERNEL_V3
    [[gnu::target("arch=x86-64-v3"), gnu::flatten]] static R v3(A... a) { return Body(a...); }
    static R run(A... a) { return kernels_use_v3() ? v3(a...) : Body(a...); }
#else
    static R run(A... a) { return Body(a...); }
#endif
};

struct ParallelRun;

// Everything one run needs beyond the per-file coding state.
struct RunContext {
    int32_t mode = 0;             // 0 compress, 1 extract
    int32_t progress = 0;         // -p (also set by -v)
    int32_t verbose = 0;          // -v
    int32_t show_header = 0;      // -h
    int32_t to_stdout = 0;        // -s
    int32_t k_history_size = 32;  // -kh, 1..256
    int32_t arg_index = 0;        // argument now being processed
    int32_t use_stereo = 1;       // 0 with -ns
    int32_t delete_input = 0;     // -d
    uint32_t frame_size = 1024;   // 16-bit values per block, both channels counted
    uint16_t predictor = 6;       // -pr value plus one
    uint16_t encoder = 3;         // -en
    FILE* in_file = nullptr;
    FILE* out_file = nullptr;
    timeval start_time{};
    timeval last_progress_time{};
    std::string error_message;
    std::string in_name;
    std::string out_name;

    // Where -s writes its WAV data; tests and fuzzers point it at memory.
    FILE* stdout_stream = stdout;
    // When set, extraction compares the restored PCM data with this stream
    // instead of writing it (the check before -d deletes an input).
    FILE* compare_file = nullptr;
    // Name of the temporary file that becomes out_name once it is complete.
    std::string temp_name;
    // Buffer of the current file's output stream: large, so that the data
    // moves in few system calls.
    std::vector<char> out_buffer;
    // Where this file's messages go when not to the terminal: a worker of
    // a parallel run collects them to print them whole and in order.
    FILE* console_stream = nullptr;
    // -j: worker threads asked for (0 when not given).
    int32_t jobs = 0;
    // Set while this file is one of a parallel run: the run, the file's
    // place among the arguments, and the worker's slot for its temporary file.
    ParallelRun* parallel = nullptr;
    uint32_t file_number = 0;
    uint32_t worker = 0;
    // Exit status of the run so far (non-fatal problems such as a failed -d).
    int exit_status = 0;
    // Compressing: when set (as the program sets it), a file whose output
    // grows past the size of its WAV file fails as one that does not
    // compress. wav_size is that size, data_offset where its PCM data
    // starts, out_bytes what the output holds so far.
    bool limit_growth = false;
    uint64_t wav_size = 0;
    long long data_offset = 0;
    uint64_t out_bytes = 0;
};

// The canonical 44-byte RIFF/WAVE header.
struct WavHeader {
    char riff_id[4];
    uint32_t riff_length;
    char wave_id[4];
    char fmt_id[4];
    uint32_t fmt_length;
    uint16_t format_tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
    char data_id[4];
    uint32_t data_length;
};

// The 24-byte header in front of every compressed stream.
struct TolvoHeader {
    char magic[4];
    uint16_t header_version;
    uint16_t encoder_version;
    uint16_t predictor_version;
    uint16_t k_history_size;
    uint32_t data_length;
    uint32_t frame_size;
    uint16_t use_stereo;
    uint16_t reserved;
};

// A block of interleaved samples (left, right, left, right, ...).
struct PcmBlock {
    uint32_t count = 0;        // values held in samples (from `first` on)
    uint32_t first = 0;        // compression: where the block's values start
    uint32_t data_length = 0;  // PCM data length in bytes
    int32_t ave_code = 0;      // decoder: order codes of the current frame
    int32_t mid_code = 0;
    std::vector<int16_t> samples;
};

// Predictor histories and results, the K state and the -v statistics.
struct PredictorState {
    int32_t mid_history[4] = {};  // newest first
    int32_t ave_history[4] = {};
    int32_t ave_out = 0;
    int32_t mid_out = 0;
    int32_t pd_low_ave = 0;
    int32_t pd_high_ave = 0;
    int32_t pd_low_mid = 0;
    int32_t pd_high_mid = 0;
    std::vector<int32_t> k_history_mid;  // 256 entries
    std::vector<int32_t> k_history_ave;  // 256 entries, empty under encoder 1
    int32_t k_history_pos = 0;
    int32_t k_low_mid = 0;
    int32_t k_low_ave = 0;
    int32_t k_high_mid = 0;
    int32_t k_high_ave = 0;
    double pd_sum_ave = 0;
    double pd_count_ave = 0;
    double pd_sum_mid = 0;
    double pd_count_mid = 0;
    double k_sum_mid = 0;
    double k_sum_ave = 0;
    double k_count_mid = 0;
    double k_count_ave = 0;

    // Encoder 3: sums of the first k_history_size entries of each history,
    // kept up to date so the window mean needs no re-summing, and the
    // rounded-up mean of every sum such a window can reach.
    int32_t k_window_sum_mid = 0;
    int32_t k_window_sum_ave = 0;
    std::vector<uint8_t> k_mean_table;
};

// Bit packer and bit reader state with their word buffer.
struct CodecState {
    int32_t bitCounter = 0;        // packer: bits in accumulator
    uint32_t read_index = 0;       // reader: word being read
    int32_t read_bit_count = 0;    // reader: bits taken from that word
    uint64_t processed_count = 0;  // encoder: words written (-p); decoder: values decoded
    uint32_t word_count = 0;       // packer: complete words in word_buffer
    uint32_t accumulator = 0;      // packer: partial word, filled from the top
    PredictorState predictor_state;
    std::vector<uint32_t> word_buffer;
    uint32_t words_loaded = 0;     // reader: words the last load delivered
};
