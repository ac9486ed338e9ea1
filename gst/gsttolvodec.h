/* tolvodec: .tvo stream in, 16-bit stereo 44100 Hz PCM out. */
#ifndef GST_TOLVO_DEC_H
#define GST_TOLVO_DEC_H

#include <gst/audio/gstaudiodecoder.h>

G_BEGIN_DECLS

#define GST_TYPE_TOLVO_DEC (gst_tolvo_dec_get_type ())
G_DECLARE_FINAL_TYPE (GstTolvoDec, gst_tolvo_dec, GST, TOLVO_DEC,
    GstAudioDecoder)

G_END_DECLS

#endif
