// Restoring the PCM data of one .tvo file.
#pragma once

#include <cstdio>

#include "records.h"

void decompress(TolvoHeader* hdr, RunContext* ctx);
// Decodes the stream in ctx->in_file, which stands right after the header
// `hdr`, to a WAV file, to ctx->stdout_stream with -s, or, with
// ctx->compare_file set, checks the restored PCM data against that stream.
void decode_stream(const TolvoHeader* hdr, RunContext* ctx, PcmBlock* block, CodecState* cs);
// Decodes the .tvo file just finished for ctx's input, still under its
// temporary name, and checks that it restores the PCM data that starts at
// data_offset in ctx->in_file.
void verify_compressed(RunContext* ctx, long long data_offset);
// Decodes `pairs` pairs (at most a block's capacity) and appends their values
// to the block's samples.
void decode_tolvoblock(CodecState* cs, PcmBlock* block, RunContext* ctx, uint32_t pairs);
// Writes the block's samples out, creating the output and its WAV header on
// first use (also when there are none); samples beyond the data length (the
// padding of a last pair) are cut off.
void write_pcmblock(RunContext* ctx, CodecState* cs, PcmBlock* block);
