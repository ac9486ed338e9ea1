// How a coding step inside the library gives up: an exception carrying the
// status, caught at the public functions, so that the hot loops need no
// error returns. Nothing of it crosses the C interface.
#pragma once

#include <tolvo/tolvo.h>

#include <new>

struct CodecError {
    tolvo_status status;
};

[[noreturn]] inline void codec_fail(tolvo_status status) { throw CodecError{status}; }

// Runs a step of an encoder or decoder object for a public function: what
// it throws becomes a status, and an error stays in `sticky` until the
// object begins anew.
template <typename Step>
tolvo_status guarded(tolvo_status* sticky, Step step) {
    try {
        const tolvo_status st = step();
        if (TOLVO_IS_ERROR(st)) *sticky = st;
        return st;
    } catch (const CodecError& err) {
        return *sticky = err.status;
    } catch (const std::bad_alloc&) {
        return *sticky = TOLVO_ERROR_MEMORY;
    }
}

// The reader used up every word it has, while more may still come: the
// decoder goes back to where the step began and waits for input.
struct NeedInput {};
