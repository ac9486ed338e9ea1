// The 24-byte header in front of every compressed stream, and the coding
// settings it records.
#pragma once

#include <tolvo/tolvo.h>

#include <cstddef>
#include <cstdint>

#include "settings.h"

inline constexpr int kTolvoHeaderBytes = 24;

struct TolvoHeader {
    char magic[4];
    uint16_t header_version;
    uint16_t encoder_version;
    uint16_t predictor_version;
    uint16_t k_history_size;
    uint32_t data_length;
    uint32_t frame_size;
    uint16_t use_stereo;
    uint16_t reserved;
};

void create_tolvo_header(TolvoHeader* hdr, const Settings& settings, uint32_t data_length);
void tolvo_header_bytes(const TolvoHeader* hdr, uint8_t out[kTolvoHeaderBytes]);
// Reads and checks a header from its bytes; fills `info` as far as read.
tolvo_status parse_tolvo_header(const uint8_t* bytes, size_t size, tolvo_header_info* info);

// The settings of the interface as the library's own; false for one out of
// its range. Null means the defaults.
bool settings_from(const tolvo_settings* in, Settings* out);
tolvo_settings public_settings(const Settings& s);
