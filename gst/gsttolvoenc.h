/* tolvoenc: 16-bit stereo 44100 Hz PCM in, a .tvo stream out. */
#ifndef GST_TOLVO_ENC_H
#define GST_TOLVO_ENC_H

#include <gst/audio/gstaudioencoder.h>

G_BEGIN_DECLS

#define GST_TYPE_TOLVO_ENC (gst_tolvo_enc_get_type ())
G_DECLARE_FINAL_TYPE (GstTolvoEnc, gst_tolvo_enc, GST, TOLVO_ENC,
    GstAudioEncoder)

G_END_DECLS

#endif
