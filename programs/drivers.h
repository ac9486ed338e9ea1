// One file through the library: compressing a WAV file into its .tvo,
// extracting a .tvo to its WAV file or to standard output, and the check
// of a .tvo before -d removes its WAV.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>
#include <functional>

#include "options.h"

// What is left of a file once its output is finished and synced under its
// temporary name: putting it in place, then what follows that in a
// one-at-a-time run (-v's statistics, -d's check and removal).
using InTurn = std::function<void(RunContext*)>;

// Compresses ctx->in_name into the .tvo beside it. With `rest`, stops once
// the output is finished and synced and leaves the rest of the file there.
void compress(RunContext* ctx, InTurn* rest = nullptr);
// Extracts ctx->in_name to the WAV beside it, or to ctx->stdout_stream with
// -s; `rest` as for compress.
void decompress(RunContext* ctx, InTurn* rest = nullptr);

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

// Whether files processed one at a time take the library's two threads,
// as the run context's two_stages: TOLVO_THREADS=2 puts every file on two,
// TOLVO_THREADS=1 keeps it on one, and otherwise (1) the files long enough
// for it take two where more than one CPU is allowed (threads_flag).
int32_t two_stages_by_default();

// A file given up because an earlier one of a parallel run failed: it
// leaves nothing and prints nothing, as in a run that stopped there.
inline constexpr int kDiscarded = -1;

// Compresses or extracts the file argument at ctx->arg_index and prints what
// goes with it; returns kExitOk, kDiscarded or the status the run ends with.
// With `rest`, a file that succeeds so far leaves its rest there (kExitOk),
// for end_file.
int process_file(RunContext* ctx, char** argv, InTurn* rest = nullptr);
// Does the rest of a file that process_file left and prints what goes with
// it, exactly as process_file would have; returns as process_file does.
int end_file(RunContext* ctx, const InTurn& rest);
