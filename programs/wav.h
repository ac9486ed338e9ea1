// The WAV header the program reads when compressing and writes when
// extracting.
#pragma once

#include <cstdint>

#include "options.h"

inline constexpr int kWavHeaderBytes = 44;

// The canonical 44-byte RIFF/WAVE header.
struct WavHeader {
    char riff_id[4];
    uint32_t riff_length;
    char wave_id[4];
    char fmt_id[4];
    uint32_t fmt_length;
    uint16_t format_tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
    char data_id[4];
    uint32_t data_length;
    // Not part of the header's bytes: the data length is not known (a pipe
    // whose writer could not fill it in), the data runs to the end of the input.
    bool length_unknown;
};

// Reads and checks the WAV header from ctx->in_file; returns with the input
// at the first byte of the sample data, or ends the file with a message. A
// length the writer did not fill in is that of the rest of a regular file,
// and unknown in a pipe.
void parse_wave_header(WavHeader* wav, RunContext* ctx);
void create_wave_header(WavHeader* wav, uint32_t data_length);
void wave_header_bytes(const WavHeader* wav, uint8_t out[kWavHeaderBytes]);
