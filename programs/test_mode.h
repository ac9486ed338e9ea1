// -t: every .tvo decoded whole and nothing written; the MD5 of its PCM
// data printed as md5sum does, or, with -m LIST, checked against LIST.
#pragma once

#include "options.h"

// Tests the file arguments from ctx->arg_index, or with ctx->manifest_name
// the files that manifest names, on ctx->jobs workers; prints a line for
// each in argument (or list) order and returns the exit status: 1 when
// any failed.
int run_tests(RunContext* ctx, int argc, char** argv);
