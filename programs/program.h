// The program: options, the loop over file arguments, output files, the
// error exit, the progress line and the end statistics, and the drivers
// that compress and extract one file through the library.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "options.h"

// Thrown by handle_error; the driver turns it into the printed message and
// the exit status, so tests and fuzzers can catch a failed file.
struct TolvoError {
    int status;
};

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFileFailed = 1;
inline constexpr int kExitBadCommandLine = 2;

// Most worker threads -j accepts.
inline constexpr int kMaxJobs = 256;

// Messages go to standard output, or to standard error while standard output
// carries WAV data.
FILE* console(const RunContext* ctx);

void print_banner(FILE* out);
void useage(FILE* out);
int parse_arg(RunContext* ctx, int argc, char** argv);
int parse_files(RunContext* ctx, char** argv);

// Closes the file's streams and forgets its names.
void free_allocated(RunContext* ctx);
[[noreturn]] void handle_error(RunContext* ctx, int status = kExitFileFailed);
[[noreturn]] void exit_nicely(RunContext* ctx);

// Sets error_message from a printf-style format and ends the file.
[[noreturn]] void fail(RunContext* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The progress line (at most every 250 ms) from the coder's state; count of
// total values done (direction 1) or left (direction 0).
void print_progress(const tolvo_statistics* stats, uint64_t count, RunContext* ctx, uint64_t total,
                    int direction);
// The compression ratio (-p) and the statistics (-v) at the end of a file;
// `words` is the number of words the .tvo holds after its header.
void handle_verbose(RunContext* ctx, const tolvo_statistics* stats, uint32_t data_length, uint64_t words);

// Opens a file for binary reading into ctx->in_file, without a stream
// buffer: the coders read large pieces, which then go straight into their
// own memory. Returns false when it cannot be opened.
bool open_input(RunContext* ctx, const std::string& name);
// Gives a stream a large buffer of the caller's storage.
void buffer_stream(FILE* stream, std::vector<char>* storage);
// Writes a large piece to the stream's file descriptor directly, after
// whatever the stream still holds (a header): through the stream's buffer
// it would be copied once more. A stream without a descriptor (in memory)
// takes it as usual. False on any error.
bool write_through(FILE* out, const void* data, size_t bytes);

// Output files are written under a temporary name beside out_name and only
// renamed into place once complete, so a failed run never leaves a partial
// file or spoils an existing one.
FILE* create_output(RunContext* ctx);
// finish_output completes the temporary file (flushed, synced, closed);
// put_output_in_place renames it to out_name. commit_output does both.
void finish_output(RunContext* ctx);
void put_output_in_place(RunContext* ctx);
void commit_output(RunContext* ctx);
void discard_output(RunContext* ctx);
// Output name: the input name with its last three characters replaced.
std::string output_name(const std::string& in_name, const char* extension);
// Refuses an output that is the input file itself (a link, say).
void check_output_is_not_input(RunContext* ctx, const std::string& output);

// A parallel run: a compressor tells the run the frame size it settled on
// (the next file starts from it), and an output waits for its turn before it
// is put in place. Both do nothing in a one-at-a-time run.
void frame_size_decided(RunContext* ctx);
void wait_for_turn(RunContext* ctx);

// ---- one file through the library -------------------------------------------

// Compresses ctx->in_name into the .tvo beside it.
void compress(RunContext* ctx);
// Extracts ctx->in_name to the WAV beside it, or to ctx->stdout_stream with -s.
void decompress(RunContext* ctx);

// A .tvo header as read from a file: its bytes and what they say.
struct TolvoFileHeader {
    uint8_t bytes[TOLVO_HEADER_BYTES];
    tolvo_header_info info;
};
// Reads and checks the header from ctx->in_file, copies its coding settings
// into ctx and prints it with -h; or ends the file with a message.
void parse_tolvo_header(TolvoFileHeader* hdr, RunContext* ctx);
// Decodes the stream in ctx->in_file, which stands right after the header
// `hdr`, to a WAV file, to ctx->stdout_stream with -s, or, with
// ctx->compare_file set, checks the restored PCM data against that stream.
void decode_stream(const TolvoFileHeader* hdr, RunContext* ctx);
// Decodes the .tvo file just finished for ctx's input, still under its
// temporary name, and checks that it restores the PCM data that starts at
// data_offset in ctx->in_file.
void verify_compressed(RunContext* ctx, long long data_offset);

// Whether files processed one at a time go through two threads, as the
// run context's two_stages: when the process may run on more
// than one processor; TOLVO_THREADS=1 keeps every file on one thread and
// TOLVO_THREADS=2 puts every file on two, whatever the processors.
int32_t two_stages_by_default();

// Runs the whole program on its command line and returns the exit status.
int tolvo_main(RunContext* ctx, int argc, char** argv);
