// -j: the file arguments on worker threads, with the result of a
// one-at-a-time run: the same bytes, outputs put in place in argument
// order, the run stopping at the first failed file, each file's messages
// printed whole and in order.
#pragma once

#include <cstdint>

#include "options.h"

// Runs the file arguments from ctx->arg_index on `threads` workers; returns
// the exit status.
int run_parallel(RunContext* ctx, int argc, char** argv, uint32_t threads);
