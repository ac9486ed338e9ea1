// Output files and the signals that must not leave them half-written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

// Installs the handler that removes the temporary files and then ends the
// process by the same signal, for every signal whose default ends it
// (but those the parent set to be ignored).
void handle_ending_signals();
// Opens descriptors 0, 1 and 2 that the parent left closed on /dev/null,
// so that no file of the run takes their place; returns whether 1 was one.
bool fill_standard_descriptors();

// Notes the umask, for the mode of files made from no input file (from
// standard input, a manifest); called at start-up.
void note_umask();
// Opens a file ("-": standard input) for binary reading into ctx->in_file, without a stream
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

// Whether an output that the command line names is written straight into
// what the name refers to: a device or a pipe, anything under /dev or
// /proc; a rename would put a file in its place (as root, over /dev/null).
bool written_in_place(const std::string& name);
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
// Slots for the temporary files of a parallel run that are finished and
// wait for their turn to be put in place, beyond the workers' own: the
// signal handler removes those too. Slots kMaxJobs and up.
inline constexpr uint32_t kWaitingSlots = 2 * kMaxJobs + 1;
// Notes ctx's temporary file in `slot` instead of the one it is in now (a
// worker's, as the worker moves on to its next file) and makes that slot
// ctx->worker.
void move_temp_to_slot(RunContext* ctx, uint32_t slot);
// Output name: the input name with its last three characters replaced.
std::string output_name(const std::string& in_name, const char* extension);
// Refuses an output that is the input file itself (a link, say).
void check_output_is_not_input(RunContext* ctx, const std::string& output);
// Closes the file's streams and forgets its names.
void free_allocated(RunContext* ctx);
