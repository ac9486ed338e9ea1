// The console: where messages go, the progress line and the statistics at
// the end of a file.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>
#include <cstdio>

#include "options.h"

// Prints `seconds` as minutes and seconds through `format`.
void print_elapsed(FILE* out, const char* format, long seconds);

// The progress line (at most every 250 ms) from the coder's state; count of
// total values done (direction 1) or left (direction 0).
void print_progress(const tolvo_statistics* stats, uint64_t count, RunContext* ctx, uint64_t total,
                    int direction);
// The compression ratio (-p) and the statistics (-v) at the end of a file;
// `words` is the number of words the .tvo holds after its header.
void handle_verbose(RunContext* ctx, const tolvo_statistics* stats, uint32_t data_length, uint64_t words);
