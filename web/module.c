/* The WebAssembly module exports the library's C interface and nothing
 * else (the list is in CMakeLists.txt); tolvo.js reads and writes its
 * structures at the offsets checked here, those of wasm32. */
#include <stddef.h>

#include <tolvo/tolvo.h>

/* Holds compile-time checks only, so a structure whose layout drifts from the numbers used on the
   JavaScript side stops the build instead of corrupting values at run time. The pointer and size_t
   widths come first because the buffer offsets below follow from them. A change to any number here
   needs the same change in tolvo.js. */
_Static_assert(sizeof(void*) == 4 && sizeof(size_t) == 4, "wasm32");

/* Three 4-byte fields at 0, 4 and 8 fill the 12 bytes, with no padding. */
_Static_assert(sizeof(tolvo_in_buffer) == 12 && offsetof(tolvo_in_buffer, size) == 4 &&
                   offsetof(tolvo_in_buffer, pos) == 8,
               "tolvo.js: BUFFER");
_Static_assert(sizeof(tolvo_out_buffer) == 12 && offsetof(tolvo_out_buffer, size) == 4 &&
                   offsetof(tolvo_out_buffer, pos) == 8,
               "tolvo.js: BUFFER");

_Static_assert(sizeof(tolvo_settings) == 20 && offsetof(tolvo_settings, predictor) == 4 &&
                   offsetof(tolvo_settings, k_history_size) == 8 &&
                   offsetof(tolvo_settings, frame_size) == 12 && offsetof(tolvo_settings, stereo) == 16,
               "tolvo.js: SETTINGS");

/* Fields here are packed more tightly than in tolvo_settings: predictor and k_history_size sit 2
   bytes apart, not 4, so the two layouts can't share offsets. The settings member at 24 leaves 44
   - 24 = 20 bytes, the size asserted for tolvo_settings. */
_Static_assert(sizeof(tolvo_header_info) == 44 && offsetof(tolvo_header_info, encoder) == 2 &&
                   offsetof(tolvo_header_info, predictor) == 4 &&
                   offsetof(tolvo_header_info, k_history_size) == 6 &&
                   offsetof(tolvo_header_info, pcm_bytes) == 8 &&
                   offsetof(tolvo_header_info, frame_size) == 12 &&
                   offsetof(tolvo_header_info, stereo) == 16 &&
                   offsetof(tolvo_header_info, bad_field) == 20 &&
                   offsetof(tolvo_header_info, settings) == 24,
               "tolvo.js: HEADER_INFO");

/* Only the first two offsets are pinned, but the full size is too. */
_Static_assert(sizeof(tolvo_statistics) == 96 && offsetof(tolvo_statistics, pcm_bytes) == 0 &&
                   offsetof(tolvo_statistics, stream_bytes) == 8,
               "tolvo.js: STATISTICS");
