/* tolvo: lossless compression of CD audio (16-bit stereo 44100 Hz PCM).
 *
 * The codec library. It works on caller buffers only: it opens no file,
 * prints nothing, never exits, installs no signal handler and keeps no
 * global state. Every function returns a status or a size; nothing is
 * thrown across this interface. Separate objects may be used from separate
 * threads at once; one object is used by one thread at a time.
 *
 * PCM data is the byte layout of a WAV file's data chunk: interleaved
 * little-endian 16-bit samples, left then right, of any length (a last
 * pair that the data only partly covers is coded as if completed with
 * zero bytes, and restored cut to the length).
 *
 * A .tvo image is a 24-byte header (the coding settings and the PCM data
 * length) followed by one string of bits packed into 32-bit words, ended by
 * a closing word.
 *
 * Two levels, as in zstd:
 *   - one-shot: tolvo_compress_bound, tolvo_compress, tolvo_decompress;
 *   - streaming: tolvo_encoder and tolvo_decoder objects that take input
 *     and give output in pieces of any size, down to one byte, through
 *     tolvo_in_buffer and tolvo_out_buffer.
 */
#ifndef TOLVO_TOLVO_H
#define TOLVO_TOLVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(TOLVO_SHARED_BUILD)
#define TOLVO_API __declspec(dllexport)
#elif defined(__GNUC__)
#define TOLVO_API __attribute__((visibility("default")))
#else
#define TOLVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version ------------------------------------------------------------ */

#define TOLVO_VERSION_MAJOR 1
#define TOLVO_VERSION_MINOR 0
#define TOLVO_VERSION_PATCH 0
#define TOLVO_VERSION_NUMBER (TOLVO_VERSION_MAJOR * 10000 + TOLVO_VERSION_MINOR * 100 + TOLVO_VERSION_PATCH)
#define TOLVO_STRINGIFY_(x) #x
#define TOLVO_STRINGIFY(x) TOLVO_STRINGIFY_(x)
/* "1.0.0": the one place the version is written; the build reads it here. */
#define TOLVO_VERSION_STRING                                                                     \
    TOLVO_STRINGIFY(TOLVO_VERSION_MAJOR) "." TOLVO_STRINGIFY(TOLVO_VERSION_MINOR) "." TOLVO_STRINGIFY( \
        TOLVO_VERSION_PATCH)

/* The version of the library linked at run time, as TOLVO_VERSION_NUMBER
 * and as text ("1.0.0"). */
TOLVO_API unsigned tolvo_version_number(void);
TOLVO_API const char* tolvo_version_string(void);

/* ---- status --------------------------------------------------------------- */

typedef enum tolvo_status {
    TOLVO_OK = 0,
    /* Streaming: the whole image or PCM data has been delivered. */
    TOLVO_END = 1,
    /* Streaming: all input given has been taken; call again with more. */
    TOLVO_NEED_INPUT = 2,
    /* Streaming: the output buffer is full; call again with room. */
    TOLVO_NEED_OUTPUT = 3,
    /* Streaming encoder with TOLVO_FLAG_REWIND: give the input again from
     * the start of the current frame (tolvo_statistics.pcm_bytes). */
    TOLVO_REWIND = 4,

    /* A null pointer, a setting out of its range, a call out of order. */
    TOLVO_ERROR_PARAMETER = -1,
    /* The data does not start with the .tvo magic "TLVO". */
    TOLVO_ERROR_NOT_TVO = -2,
    /* A header field no encoder writes (tolvo_header_info.bad_field). */
    TOLVO_ERROR_HEADER = -3,
    /* The bits decode to residuals or samples no encoder produces. */
    TOLVO_ERROR_CORRUPT = -4,
    /* The input ended early: a header shorter than 24 bytes, a stream
     * that ends before its last sample, PCM data shorter than the length
     * an encoder was begun with. */
    TOLVO_ERROR_TRUNCATED = -5,
    /* One-shot: the destination cannot hold the result. */
    TOLVO_ERROR_OUTPUT_TOO_SMALL = -6,
    TOLVO_ERROR_MEMORY = -7
} tolvo_status;

/* Errors are the negative statuses. */
#define TOLVO_IS_ERROR(status) ((int)(status) < 0)

/* A short English description of a status ("corrupt stream"); never null. */
TOLVO_API const char* tolvo_status_string(tolvo_status status);

/* ---- settings --------------------------------------------------------------- */

/* How the Rice parameter K follows the magnitudes coded. */
typedef enum tolvo_encoder_kind {
    TOLVO_ENCODER_SINGLE_K = 1,     /* one K for both channels */
    TOLVO_ENCODER_DUAL_K = 2,       /* one K per channel */
    TOLVO_ENCODER_DUAL_K_WINDOW = 3 /* per channel, the mean of a window of estimates (default) */
} tolvo_encoder_kind;

/* The polynomial predictor. */
typedef enum tolvo_predictor {
    TOLVO_PREDICTOR_ORDER_0 = 1,
    TOLVO_PREDICTOR_ORDER_1 = 2,
    TOLVO_PREDICTOR_ORDER_2 = 3,
    TOLVO_PREDICTOR_ORDER_3 = 4,
    TOLVO_PREDICTOR_PER_VALUE = 5, /* the order that predicted the last value best */
    TOLVO_PREDICTOR_PER_FRAME = 6  /* the best order of each frame, chosen ahead (default) */
} tolvo_predictor;

typedef enum tolvo_stereo {
    TOLVO_STEREO_NONE = 0,   /* left and right coded as they are */
    TOLVO_STEREO_MID_AVE = 1 /* their difference and average (default) */
} tolvo_stereo;

/* The enumerated settings are ints, so that a value out of range is one
 * the library can refuse. */
typedef struct tolvo_settings {
    int encoder;   /* a tolvo_encoder_kind */
    int predictor; /* a tolvo_predictor */
    /* The window of TOLVO_ENCODER_DUAL_K_WINDOW, 1..256 (default 32). */
    uint32_t k_history_size;
    /* 16-bit values per frame, both channels counted: 64..2^31-1, odd
     * values rounded down (default 1024). An encoder records at most the
     * data length (at least 64) in the header. */
    uint32_t frame_size;
    int stereo; /* a tolvo_stereo */
} tolvo_settings;

/* Fills the default settings. */
TOLVO_API void tolvo_default_settings(tolvo_settings* settings);

/* ---- the header ------------------------------------------------------------ */

#define TOLVO_HEADER_BYTES 24

/* The header field that made tolvo_read_header refuse a header. */
typedef enum tolvo_header_field {
    TOLVO_FIELD_NONE = 0,
    TOLVO_FIELD_ENCODER,
    TOLVO_FIELD_PREDICTOR,
    TOLVO_FIELD_K_HISTORY_SIZE,
    TOLVO_FIELD_FRAME_SIZE,
    TOLVO_FIELD_STEREO
} tolvo_header_field;

typedef struct tolvo_header_info {
    /* The fields as stored (also in a refused header, as far as read). */
    uint16_t header_version;
    uint16_t encoder;
    uint16_t predictor;
    uint16_t k_history_size;
    uint32_t pcm_bytes; /* the PCM data length */
    uint32_t frame_size; /* 1024 in place of one below 64 outside the per-frame mode */
    uint16_t stereo;     /* 1: the transform; any other value: none */
    /* The first field found out of range, with TOLVO_ERROR_HEADER. */
    tolvo_header_field bad_field;
    /* What a decoder codes with (valid with TOLVO_OK). */
    tolvo_settings settings;
} tolvo_header_info;

/* Reads the header from the first `size` bytes of a .tvo image (24 are
 * enough). TOLVO_ERROR_TRUNCATED below 24 bytes, TOLVO_ERROR_NOT_TVO
 * without the magic, TOLVO_ERROR_HEADER for a field out of range. */
TOLVO_API tolvo_status tolvo_read_header(const void* src, size_t size, tolvo_header_info* info);

/* ---- statistics ------------------------------------------------------------- */

typedef struct tolvo_statistics {
    uint64_t pcm_bytes;    /* PCM bytes taken (encoder) or delivered (decoder) */
    uint64_t stream_bytes; /* .tvo bytes delivered (encoder) or taken (decoder) */
    /* The state of the coder now: the K of each channel's next code (one K
     * for both with TOLVO_ENCODER_SINGLE_K) and the newest residuals
     * (encoder) or values (decoder) of each channel. */
    int32_t k_mid, k_ave;
    int32_t last_mid, last_ave;
    /* Collected only with TOLVO_FLAG_STATISTICS: the smallest, largest and
     * mean residual of each channel, and of the K estimates (those of both
     * channels under the mid names with TOLVO_ENCODER_SINGLE_K). */
    int32_t residual_low_mid, residual_high_mid, residual_low_ave, residual_high_ave;
    double residual_mean_mid, residual_mean_ave; /* of the magnitudes */
    int32_t k_low_mid, k_high_mid, k_low_ave, k_high_ave;
    double k_mean_mid, k_mean_ave;
} tolvo_statistics;

/* Flags of tolvo_encoder_begin and tolvo_decoder_begin. */
#define TOLVO_FLAG_STATISTICS 1u /* collect the statistics (slower) */
/* Decoder: keep to the portable decoding loops, not the fastest this
 * processor runs (for tests and measurements; the results are the same). */
#define TOLVO_FLAG_PORTABLE_LOOPS 2u
/* Encoder with a known length: the caller can give input again. A frame
 * longer than 8192 values in the per-frame mode is then taken twice, once
 * to choose its orders and again, after TOLVO_REWIND, to code it, instead
 * of being held whole; memory stays fixed for any frame size. */
#define TOLVO_FLAG_REWIND 4u
/* Keep to the build of the block coders for any x86-64, not the one for
 * x86-64-v3 processors that is otherwise taken where the processor runs it
 * (for tests and measurements; the results are the same). */
#define TOLVO_FLAG_BASELINE_KERNELS 8u
/* Run the entropy coding on a second thread that the object owns, beside
 * the caller's (modelling, prediction and the caller's I/O; an encoder
 * whose second thread falls behind also finds the K of some blocks on the
 * caller's). Every byte,
 * its order, the final status (TOLVO_END or the error), every TOLVO_REWIND
 * and the point of every failure are those of one thread, and so are the
 * statistics at the end; memory stays fixed. Only the pacing in between
 * may differ: the encoder may return TOLVO_NEED_INPUT while codes are still
 * being packed (they come out on later calls), the decoder may take input
 * ahead, and the statistics mid-stream may lag. The thread starts with the next
 * tolvo_encoder_compress or tolvo_decoder_decompress and is joined by the
 * next begin or by free. Worth it on long inputs with a processor to
 * spare (from a few MiB); a caller coding many files at once does better
 * with one thread each. The decoder decodes all of a piece of input before
 * it asks for the next, so its second thread waits while the caller fetches
 * more: give it pieces of a few hundred KiB or more (the program reads the
 * next 384 KiB while the decoder works), or the whole image; fed 64 KiB at
 * a time it gains little. */
#define TOLVO_FLAG_TWO_THREADS 16u

/* ---- one-shot ------------------------------------------------------------------ */

/* The largest image tolvo_compress can write for `pcm_bytes` of PCM data
 * (SIZE_MAX when that does not fit a size_t). The format stores no frame
 * as it is, so this is the worst case of the codes themselves: about 2^17
 * bytes for every pair of samples, some 32768 times the PCM size (1.9 TB
 * for a 57 MB track; SIZE_MAX above some 131 KB with a 32-bit size_t).
 * It is a limit to check against, not a size to allocate: real audio takes
 * about half its PCM size, and only signals no recording holds (full-scale
 * square waves) grow past it. Allocate the PCM size or so, and call again
 * with the size that TOLVO_ERROR_OUTPUT_TOO_SMALL reports:
 *
 *   size_t capacity = pcm_bytes + 4096, written = 0;
 *   void* tvo = malloc(capacity);
 *   tolvo_status st = tolvo_compress(tvo, capacity, &written, pcm, pcm_bytes, NULL);
 *   if (st == TOLVO_ERROR_OUTPUT_TOO_SMALL && written != SIZE_MAX) {
 *       tvo = realloc(tvo, capacity = written);
 *       st = tolvo_compress(tvo, capacity, &written, pcm, pcm_bytes, NULL);
 *   }
 *   // TOLVO_OK: the image is the first `written` bytes.
 */
TOLVO_API size_t tolvo_compress_bound(size_t pcm_bytes);

/* Compresses PCM data (at most 2^32 - 1 bytes) into a whole .tvo image.
 * Settings null means the defaults. *written gets the image's size. With
 * TOLVO_ERROR_OUTPUT_TOO_SMALL `dst` holds the image's first `capacity`
 * bytes and *written the size the whole image needs (the data is coded to
 * its end to learn it), or SIZE_MAX when that size does not fit a size_t. */
TOLVO_API tolvo_status tolvo_compress(void* dst, size_t capacity, size_t* written, const void* pcm,
                                      size_t pcm_bytes, const tolvo_settings* settings);

/* Restores the PCM data of a whole .tvo image (bytes after the closing
 * word are ignored); as fast as the streaming decoder, which it is, given
 * all of the image at once. *written gets the PCM length; with
 * TOLVO_ERROR_OUTPUT_TOO_SMALL (checked before decoding) the length needed.
 * A damaged image gives its error, and *written the PCM bytes restored
 * before it (the same bytes the streaming decoder delivers). */
TOLVO_API tolvo_status tolvo_decompress(void* dst, size_t capacity, size_t* written, const void* tvo,
                                        size_t tvo_bytes);

/* ---- streaming ---------------------------------------------------------------- */

/* What a call may take: bytes src[pos .. size). The call moves pos on. */
typedef struct tolvo_in_buffer {
    const void* src;
    size_t size;
    size_t pos;
} tolvo_in_buffer;

/* Where a call may write: bytes dst[pos .. size). The call moves pos on. */
typedef struct tolvo_out_buffer {
    void* dst;
    size_t size;
    size_t pos;
} tolvo_out_buffer;

/* A streaming encoder: PCM data in, a .tvo image out.
 *
 *   tolvo_encoder* e = tolvo_encoder_create();
 *   tolvo_encoder_begin(e, &settings, pcm_bytes, 0);
 *   loop: st = tolvo_encoder_compress(e, &out, &in, no_more_input);
 *         TOLVO_NEED_OUTPUT: write out the output, make room, call again;
 *         TOLVO_NEED_INPUT: refill the input, call again;
 *         TOLVO_END: the image is complete (and all of it delivered).
 *
 * Output goes into `out` as soon as it is coded, a frame at a time; at
 * most about 64 KiB is held back when the output buffer is full. Input is
 * held for one frame, or a piece of 16 KiB of a longer one; but a frame
 * longer than 8192 values in the per-frame mode is held whole, since its
 * orders are chosen from all of it before it is coded, unless the caller
 * can give it twice (TOLVO_FLAG_REWIND). */
typedef struct tolvo_encoder tolvo_encoder;

/* Null when out of memory. */
TOLVO_API tolvo_encoder* tolvo_encoder_create(void);
TOLVO_API void tolvo_encoder_free(tolvo_encoder* encoder);

/* The PCM data length goes first into the header, so it is given here:
 * the encoder then takes exactly that many bytes. With TOLVO_UNKNOWN_LENGTH
 * it takes input until a call with `end` set; the image's header then
 * holds 0xFFFFFFFF for the length until tolvo_encoder_header gives the
 * final 24 bytes, which a caller that can seek writes over the first 24.
 * The image is then byte for byte what a known length gives. Without the
 * rewrite the stream stays valid but a decoder cannot tell its length.
 * Settings null means the defaults. Begins a new image, also after an
 * error. */
#define TOLVO_UNKNOWN_LENGTH UINT64_MAX
TOLVO_API tolvo_status tolvo_encoder_begin(tolvo_encoder* encoder, const tolvo_settings* settings,
                                           uint64_t pcm_bytes, unsigned flags);

/* Takes PCM data from `in` and writes the image to `out`. `end` says that
 * `in` holds the last of the data (needed with an unknown length, which may
 * not pass 2^32 - 1 bytes: TOLVO_ERROR_PARAMETER; with a known one, an end
 * before that many bytes is TOLVO_ERROR_TRUNCATED).
 * Returns TOLVO_NEED_INPUT, TOLVO_NEED_OUTPUT, TOLVO_END, TOLVO_REWIND
 * (with TOLVO_FLAG_REWIND: the next call's `in` starts again at PCM byte
 * tolvo_statistics.pcm_bytes) or an error, which stays until the next
 * tolvo_encoder_begin. */
TOLVO_API tolvo_status tolvo_encoder_compress(tolvo_encoder* encoder, tolvo_out_buffer* out,
                                              tolvo_in_buffer* in, int end);

/* The image's 24 header bytes: after tolvo_encoder_begin as far as known,
 * final once tolvo_encoder_compress has returned TOLVO_END. */
TOLVO_API tolvo_status tolvo_encoder_header(const tolvo_encoder* encoder,
                                            unsigned char header[TOLVO_HEADER_BYTES]);

TOLVO_API tolvo_status tolvo_encoder_statistics(const tolvo_encoder* encoder, tolvo_statistics* statistics);

/* A streaming decoder: a .tvo image in, PCM data out.
 *
 *   tolvo_decoder* d = tolvo_decoder_create();
 *   tolvo_decoder_begin(d, 0);
 *   loop: st = tolvo_decoder_decompress(d, &out, &in, no_more_input);
 *         as for the encoder.
 *
 * Memory is fixed (about 350 KiB), whatever the header says. The decoder
 * reads ahead: it needs the word after the last one it uses (every image
 * ends with a closing word), and bytes after that are left in `in`. */
typedef struct tolvo_decoder tolvo_decoder;

TOLVO_API tolvo_decoder* tolvo_decoder_create(void);
TOLVO_API void tolvo_decoder_free(tolvo_decoder* decoder);

/* Begins a new image, also after an error. */
TOLVO_API tolvo_status tolvo_decoder_begin(tolvo_decoder* decoder, unsigned flags);

/* Takes the image from `in` and writes PCM data to `out`. `end` says that
 * `in` holds the last of the image: a stream that needs more is then
 * TOLVO_ERROR_TRUNCATED. Without it the decoder waits for more input
 * (TOLVO_NEED_INPUT). Returns TOLVO_NEED_INPUT, TOLVO_NEED_OUTPUT,
 * TOLVO_END or an error, which stays until the next tolvo_decoder_begin. */
TOLVO_API tolvo_status tolvo_decoder_decompress(tolvo_decoder* decoder, tolvo_out_buffer* out,
                                                tolvo_in_buffer* in, int end);

/* The header, once read: TOLVO_OK, TOLVO_NEED_INPUT before its 24 bytes
 * have arrived, or the header's error. */
TOLVO_API tolvo_status tolvo_decoder_header(const tolvo_decoder* decoder, tolvo_header_info* info);

TOLVO_API tolvo_status tolvo_decoder_statistics(const tolvo_decoder* decoder, tolvo_statistics* statistics);

#ifdef __cplusplus
}
#endif

#endif /* TOLVO_TOLVO_H */
