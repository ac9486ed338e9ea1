// The compressed-file header, the coding settings, and the library's
// version and status texts.
#include "header.h"

#include <cstring>

namespace {

// Both reads assemble the value from single bytes, lowest first, so neither the host's byte order
// nor the alignment of p matters: bytes 0x34 0x12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void create_tolvo_header(TolvoHeader* h, const Settings& s, uint32_t data_length) {
    // Copies the four letters without a terminator, so magic must be compared by length and not as
    // a C string.
    std::memcpy(h->magic, "TLVO", 4);
    h->header_version = 1;
    h->encoder_version = static_cast<uint16_t>(s.encoder);
    h->predictor_version = static_cast<uint16_t>(s.predictor);
    h->k_history_size = static_cast<uint16_t>(s.k_history_size);
    h->data_length = data_length;
    h->frame_size = s.frame_size;
    h->use_stereo = static_cast<uint16_t>(s.stereo);
    h->reserved = 0;
}

// Writes field by field instead of copying the struct, which keeps host byte order and padding out
// of the stream. The offsets must stay in step with those in parse_tolvo_header; the last field
// ends at 22 + 2 = 24 bytes.
void tolvo_header_bytes(const TolvoHeader* h, uint8_t out[kTolvoHeaderBytes]) {
    std::memcpy(out, h->magic, 4);
    put16(out + 4, h->header_version);
    put16(out + 6, h->encoder_version);
    put16(out + 8, h->predictor_version);
    put16(out + 10, h->k_history_size);
    put32(out + 12, h->data_length);
    put32(out + 16, h->frame_size);
    put16(out + 20, h->use_stereo);
    put16(out + 22, h->reserved);
}

tolvo_status parse_tolvo_header(const uint8_t* b, size_t size, tolvo_header_info* info) {
    *info = tolvo_header_info{};
    // Guards the fixed offsets read below. A short input reports truncation whatever its first
    // bytes are, and leaves info zeroed.
    if (size < kTolvoHeaderBytes) return TOLVO_ERROR_TRUNCATED;
    info->header_version = get16(b + 4);
    info->encoder = get16(b + 6);
    info->predictor = get16(b + 8);
    info->k_history_size = get16(b + 10);
    info->pcm_bytes = get32(b + 12);
    info->frame_size = get32(b + 16);
    info->stereo = get16(b + 20);

    // Checked after the fields are read, so even a refused header leaves its raw values in info;
    // info->settings is filled only on success.
    if (std::memcmp(b, "TLVO", 4) != 0) return TOLVO_ERROR_NOT_TVO;
    // The checks return at the first failure, so bad_field names the earliest bad field in the
    // order tested.
    auto refuse = [info](tolvo_header_field field) {
        info->bad_field = field;
        return TOLVO_ERROR_HEADER;
    };
    // These range checks must precede the casts to the enums further down.
    if (info->encoder < 1 || info->encoder > 3) return refuse(TOLVO_FIELD_ENCODER);
    if (info->predictor < 1 || info->predictor > 6) return refuse(TOLVO_FIELD_PREDICTOR);
    if (info->k_history_size < 1 || info->k_history_size > kMaxKHistory) return refuse(TOLVO_FIELD_K_HISTORY_SIZE);
    if (info->frame_size < kMinFrameSize) {
        // Only the frame-adaptive mode needs the frame size to decode.
        if (info->predictor == static_cast<uint16_t>(PredictorMode::per_frame)) return refuse(TOLVO_FIELD_FRAME_SIZE);
        // Replaces the stored value in info too, so the caller sees 1024 both there and in
        // info->settings.
        info->frame_size = 1024;
    } else if (info->stereo > 1) {
        return refuse(TOLVO_FIELD_STEREO);
    }
    Settings s;
    s.encoder = static_cast<Encoder>(info->encoder);
    s.predictor = static_cast<PredictorMode>(info->predictor);
    s.k_history_size = info->k_history_size;
    s.frame_size = info->frame_size;
    // A flag other than 1 that the check above lets through codes like 0.
    s.stereo = info->stereo == 1 ? Stereo::mid_ave : Stereo::none;
    info->settings = public_settings(s);
    return TOLVO_OK;
}

// Fills out with defaults first and assigns only after every check has passed, so a refusal leaves
// plain defaults, never a mixture.
bool settings_from(const tolvo_settings* in, Settings* out) {
    *out = Settings{};
    if (!in) return true;
    if (in->encoder < 1 || in->encoder > 3) return false;
    if (in->predictor < 1 || in->predictor > 6) return false;
    if (in->k_history_size < 1 || in->k_history_size > static_cast<uint32_t>(kMaxKHistory)) return false;
    // Tests the caller's value before it is rounded down to even: 0x7FFFFFFF is accepted and
    // stored as 0x7FFFFFFE.
    if (in->frame_size < kMinFrameSize || in->frame_size > 0x7FFFFFFFu) return false;
    if (in->stereo != TOLVO_STEREO_NONE && in->stereo != TOLVO_STEREO_MID_AVE) return false;
    out->encoder = static_cast<Encoder>(in->encoder);
    out->predictor = static_cast<PredictorMode>(in->predictor);
    out->k_history_size = static_cast<int32_t>(in->k_history_size);
    // A frame holds whole stereo pairs.
    out->frame_size = in->frame_size & ~1u;
    out->stereo = static_cast<Stereo>(in->stereo);
    return true;
}

tolvo_settings public_settings(const Settings& s) {
    tolvo_settings t;
    t.encoder = static_cast<int>(s.encoder);
    t.predictor = static_cast<int>(s.predictor);
    t.k_history_size = static_cast<uint32_t>(s.k_history_size);
    t.frame_size = s.frame_size;
    t.stereo = static_cast<int>(s.stereo);
    return t;
}

extern "C" {

unsigned tolvo_version_number(void) { return TOLVO_VERSION_NUMBER; }

const char* tolvo_version_string(void) { return TOLVO_VERSION_STRING; }

const char* tolvo_status_string(tolvo_status status) {
    switch (status) {
        case TOLVO_OK: return "no error";
        case TOLVO_END: return "end of the stream";
        case TOLVO_NEED_INPUT: return "more input needed";
        case TOLVO_NEED_OUTPUT: return "more output room needed";
        case TOLVO_REWIND: return "the frame's input again";
        case TOLVO_ERROR_PARAMETER: return "bad parameter";
        case TOLVO_ERROR_NOT_TVO: return "not a .tvo stream";
        case TOLVO_ERROR_HEADER: return "bad header";
        case TOLVO_ERROR_CORRUPT: return "corrupt stream";
        case TOLVO_ERROR_TRUNCATED: return "truncated stream";
        case TOLVO_ERROR_OUTPUT_TOO_SMALL: return "output buffer too small";
        case TOLVO_ERROR_MEMORY: return "out of memory";
    }
    // Reached when a caller passes a number that matches no case; leaving default out of the
    // switch lets compilers warn about an unhandled enumerator.
    return "unknown status";
}

void tolvo_default_settings(tolvo_settings* settings) {
    if (settings) *settings = public_settings(Settings{});
}

tolvo_status tolvo_read_header(const void* src, size_t size, tolvo_header_info* info) {
    // A null src with size 0 passes this check and comes back as TOLVO_ERROR_TRUNCATED, since the
    // parser tests the size before it reads.
    if (!info || (!src && size > 0)) return TOLVO_ERROR_PARAMETER;
    return parse_tolvo_header(static_cast<const uint8_t*>(src), size, info);
}

}  // extern "C"
