// The WAV header read when compressing and written when extracting, and the
// 24-byte header of a compressed file.
#pragma once

#include <cstdint>

#include "records.h"

inline constexpr int kWavHeaderBytes = 44;
inline constexpr int kTolvoHeaderBytes = 24;

// Reads and checks the WAV header from ctx->in_file; returns with the input
// at the first byte of the sample data, or ends the file with a message.
void parse_wave_header(WavHeader* wav, RunContext* ctx);
void create_wave_header(WavHeader* wav, uint32_t data_length);
void wave_header_bytes(const WavHeader* wav, uint8_t out[kWavHeaderBytes]);

void create_tolvo_header(TolvoHeader* hdr, const RunContext* ctx, uint32_t data_length);
void tolvo_header_bytes(const TolvoHeader* hdr, uint8_t out[kTolvoHeaderBytes]);
// Reads and checks the compressed-file header from ctx->in_file and copies
// its coding settings into ctx, or ends the file with a message.
void parse_tolvo_header(TolvoHeader* hdr, RunContext* ctx);
