// A failed file: the exception that ends it, with its message in the run
// context, and the program's exit statuses.
#pragma once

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

[[noreturn]] void handle_error(RunContext* ctx, int status = kExitFileFailed);

// Sets error_message from a printf-style format and ends the file.
[[noreturn]] void fail(RunContext* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
