// Run control: a failed file's exception and the program's exit statuses,
// and the whole run from its command line.
#pragma once

#include "options.h"

[[noreturn]] void exit_nicely(RunContext* ctx);

// Runs the whole program on its command line and returns the exit status.
int tolvo_main(RunContext* ctx, int argc, char** argv);
