// Compressing one WAV file into a .tvo file.
#pragma once

#include "records.h"

void compress(WavHeader* wav, RunContext* ctx);
// Codes the block's count values and appends their bits to the stream.
void encode_pcmblock(PcmBlock* block, CodecState* cs, RunContext* ctx);
// Writes the first word_count words of the buffer, creating the output and
// its header on the first call.
void write_tolvoblock(RunContext* ctx, CodecState* cs, PcmBlock* block);
