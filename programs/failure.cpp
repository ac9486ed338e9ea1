/*
 * Formats a failure message into the run context, then ends the file by throwing its exit status.
 */
#include "failure.h"

#include <cstdarg>
#include <cstdio>

void fail(RunContext* ctx, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ctx->error_message = text;
    handle_error(ctx);
}

void handle_error(RunContext* ctx, int status) {
    (void)ctx;
    throw TolvoError{status};
}
