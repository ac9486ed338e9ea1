// The program's parts, for its tests and fuzzers: the command line, run
// control, the console, output files, -j, the WAV header and the drivers
// of one file.
#pragma once

#include "console.h"
#include "drivers.h"
#include "jobs.h"
#include "options.h"
#include "output.h"
#include "failure.h"
#include "run.h"
#include "wav.h"
