// One file on two threads: the library's entropy coder on one, reading,
// the rest of the coding chain and writing on the other, so that a file
// processed alone keeps two processors busy. What is written, what is
// printed and every error are those of the one-thread drivers.
#pragma once

#include <tolvo/tolvo.h>

#include <cstdint>
#include <vector>

#include "tolvo.h"

// Whether files processed one at a time go through two threads: when the
// process may run on more than one processor, unless TOLVO_THREADS says
// otherwise ("1": one thread, "2": two threads, whatever the processors).
bool two_stages_by_default();

// Decodes the stream after `hdr` as the one-thread loop of files.cpp does,
// with `decoder` begun and nothing given to it yet. False, before anything
// is read, when no second thread can be started.
bool decode_in_two_stages(tolvo_decoder* decoder, const TolvoFileHeader* hdr, RunContext* ctx,
                          tolvo_statistics* stats);

// ---- what the drivers share, from files.cpp -----------------------------------

// Data moves in pieces of this many bytes.
inline constexpr size_t kPieceBytes = 1 << 16;
// A buffer of 16-bit values, so that its bytes are aligned for them.
std::vector<int16_t> piece_buffer();
[[noreturn]] void out_of_memory(RunContext* ctx);
// Writes restored samples out, creating the output and its WAV header on
// first use (also when there are none); or compares them with the input.
void write_pcmblock(RunContext* ctx, uint32_t data_length, const void* data, size_t bytes);
// Ends the file for the decoder's error `st`; stream_bytes were read after
// the header.
[[noreturn]] void stream_failed(RunContext* ctx, tolvo_status st, uint64_t stream_bytes);
