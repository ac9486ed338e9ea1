// The program's run context: the options of the command line and the state
// of the file being processed.
#pragma once

#include <tolvo/tolvo.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct RunContext;
class Md5;
class Manifest;

// The library's default settings, the program's defaults.
inline tolvo_settings library_defaults() {
    tolvo_settings s;
    tolvo_default_settings(&s);
    return s;
}

// A parallel run as its files see it: a compressor tells it the frame
// size it settled on (the next file starts from it), and an output waits
// for its turn before it is put in place.
class FileTurns {
public:
    virtual void frame_size_decided(RunContext* ctx) = 0;
    virtual void wait_for_turn(RunContext* ctx) = 0;

protected:
    ~FileTurns() = default;
};

// Most worker threads -j accepts.
inline constexpr int kMaxJobs = 256;

// Everything one run needs beyond the library's coding state.
struct RunContext {
    int32_t mode = 0;             // 0 compress, 1 extract
    int32_t progress = 0;         // -p (also set by -v)
    int32_t verbose = 0;          // -v
    int32_t show_header = 0;      // -h
    int32_t to_stdout = 0;        // -s
    int32_t k_history_size = static_cast<int32_t>(library_defaults().k_history_size);  // -kh, 1..256
    int32_t arg_index = 0;        // argument now being processed
    int32_t use_stereo = library_defaults().stereo;  // 0 with -ns
    int32_t delete_input = 0;     // -d
    uint32_t frame_size = library_defaults().frame_size;  // 16-bit values per block, both channels counted
    uint16_t predictor = static_cast<uint16_t>(library_defaults().predictor);  // -pr value plus one
    uint16_t encoder = static_cast<uint16_t>(library_defaults().encoder);  // -en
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
    // Whether a file takes the library's two threads: 0 never, 1 when
    // it is long enough to gain from them, 2 always.
    int32_t two_stages = 0;
    // Set while this file is one of a parallel run: the run, the file's
    // place among the arguments, and the worker's slot for its temporary file.
    FileTurns* parallel = nullptr;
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
    // Compressing: the input as it was when opened, which -d compares with
    // what its name refers to before removing it.
    struct stat in_stat {};
    // Set when descriptor 1 was closed when the program started (it then
    // stands on /dev/null): -s has nowhere to write.
    bool stdout_was_closed = false;

    // -t: every file decoded whole, nothing written, the MD5 of its PCM
    // data printed (mode stays 1, extraction).
    int32_t test_files = 0;
    // -m LIST: the manifest that -c writes and -t checks.
    std::string manifest_name;
    // -o NAME: the output of the one input ("-": standard output).
    std::string named_output;
    // The input is standard input (the argument "-").
    bool from_stdin = false;
    // The .tvo goes to standard output (-o -); messages then go to
    // standard error, as with -s.
    bool tvo_to_stdout = false;
    // The output is written straight into what its name refers to, with no
    // temporary file: standard output, or a device or pipe that -o names.
    bool out_direct = false;
    // Compressing: the WAV header left the data length unknown (a pipe).
    bool pcm_length_unknown = false;
    // Testing: where the restored PCM data is summed.
    Md5* pcm_md5 = nullptr;
    // -c -m: the MD5 of the file's PCM data as read, once it is all read.
    std::string pcm_md5_hex;
    // -c -m: the run's manifest, which each file joins once its .tvo is in place.
    Manifest* manifest = nullptr;
};

// The banner (its first line is the version), the usage text, and the
// version line alone.
void print_banner(FILE* out);
void useage(FILE* out);
void print_version(FILE* out);
// --help: the banner, the usage text and the program's own options.
void print_help(FILE* out);
// Reads the options of the command line into ctx. 0: the file names start
// at ctx->arg_index; 1: no arguments (the usage text was printed); -1: a
// refused command line (its message and the usage text were printed).
int parse_arg(RunContext* ctx, int argc, char** argv);
// Takes the file argument at ctx->arg_index as ctx->in_name: 0, or -1 with
// a message when its name lacks the mode's extension. "-" is standard input.
int parse_files(RunContext* ctx, char** argv);
// Messages go to standard output, or to standard error while standard output
// carries WAV data; a worker of a parallel run collects them.
FILE* console(const RunContext* ctx);
