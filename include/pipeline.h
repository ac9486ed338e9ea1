// One file on two threads: the library's entropy coder on one, reading,
// the rest of the coding chain and writing on the other, so that a file
// processed alone keeps two processors busy. What is written, what is
// printed and every error are those of the one-thread drivers.
#pragma once

#include <tolvo/tolvo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvo.h"

// Files processed one at a time go through two threads
// (two_stages_by_default, declared in tolvo.h) when the process may run
// on more than one processor and a file has kTwoStagesFrom bytes of PCM
// data or more (for a shorter one, starting the thread and warming its
// caches costs more than it gains).
inline constexpr uint64_t kTwoStagesFrom = 2u << 20;
// Whether a file of pcm_bytes goes through two threads.
bool use_two_stages(const RunContext* ctx, uint64_t pcm_bytes);

// Decodes the stream after `hdr` as the one-thread loop of files.cpp does,
// with `decoder` begun and nothing given to it yet. False, before anything
// is read, when no second thread can be started.
bool decode_in_two_stages(tolvo_decoder* decoder, const TolvoFileHeader* hdr, RunContext* ctx,
                          tolvo_statistics* stats);

// How compression reads its input: pieces of read_bytes, a long frame's
// from the frame's start, so that each piece holds whole units.
struct CompressReads {
    uint64_t read_bytes;
    uint64_t frame_bytes;
    bool long_frames;
    uint32_t data_length;
    long long data_offset;  // where the PCM data starts in the input

    // Bytes to read with `fed` read so far.
    size_t next_read(uint64_t fed) const {
        const uint64_t piece = long_frames ? std::min(read_bytes, frame_bytes - fed % frame_bytes) : read_bytes;
        return static_cast<size_t>(std::min<uint64_t>(piece, data_length - fed));
    }
};

// Compresses the PCM data as the one-thread loop of files.cpp does, with
// `encoder` begun on it and nothing given to it yet; `header` is the
// encoder's. False, before anything is read, when no second thread can be
// started.
bool compress_in_two_stages(tolvo_encoder* encoder, const uint8_t header[TOLVO_HEADER_BYTES],
                            const CompressReads& reads, RunContext* ctx, tolvo_statistics* stats);

// ---- what the drivers share, from files.cpp -----------------------------------

// Data moves in pieces of this many bytes.
inline constexpr size_t kPieceBytes = 1 << 16;
// A buffer of 16-bit values, so that its bytes are aligned for them.
std::vector<int16_t> piece_buffer();
[[noreturn]] void out_of_memory(RunContext* ctx);
// Writes restored samples out, creating the output and its WAV header on
// first use (also when there are none); or compares them with the input.
void write_pcmblock(RunContext* ctx, uint32_t data_length, const void* data, size_t bytes);
// Writes a piece of the .tvo, creating the output and writing its header
// on the first call. read_to is how far the input has been read, for the
// message of a file that does not compress (-1: where the file stands).
void write_tolvoblock(RunContext* ctx, uint32_t data_length, const uint8_t* data, size_t bytes, long long read_to);
// Ends the file whose input cannot be read again from a long frame's start.
[[noreturn]] void cannot_go_back(RunContext* ctx);
// Ends the file whose PCM data ended after `got` bytes.
[[noreturn]] void short_data(RunContext* ctx, uint64_t got, uint32_t data_length, uint32_t frame_size);
// Ends the file for the decoder's error `st`; stream_bytes were read after
// the header.
[[noreturn]] void stream_failed(RunContext* ctx, tolvo_status st, uint64_t stream_bytes);
