/* The tolvo plugin: tolvodec (.tvo stream in, 16-bit stereo 44100 Hz PCM
 * out), tolvoenc (the other way), and what the two share: the PCM a .tvo
 * stream holds, the property for the library's threads, errors in the
 * library's words. */
#ifndef GST_TOLVO_H
#define GST_TOLVO_H

#include <gst/audio/gstaudiodecoder.h>
#include <gst/audio/gstaudioencoder.h>
#include <tolvo/tolvo.h>

G_BEGIN_DECLS

#define GST_TYPE_TOLVO_DEC (gst_tolvo_dec_get_type ())
G_DECLARE_FINAL_TYPE (GstTolvoDec, gst_tolvo_dec, GST, TOLVO_DEC,
    GstAudioDecoder)
#define GST_TYPE_TOLVO_ENC (gst_tolvo_enc_get_type ())
G_DECLARE_FINAL_TYPE (GstTolvoEnc, gst_tolvo_enc, GST, TOLVO_ENC,
    GstAudioEncoder)

#define TOLVO_RATE 44100
/* One frame: a left and a right 16-bit sample. */
#define TOLVO_FRAME_BYTES 4

#define TOLVO_STREAM_CAPS "audio/x-tolvo"
#define TOLVO_PCM_CAPS "audio/x-raw, format = (string) S16LE, " \
    "rate = (int) 44100, channels = (int) 2, layout = (string) interleaved"

/* An error message whose text is the library's for the status; the debug
 * part says where it happened. */
#define GST_TOLVO_ERROR(element, code, status, ...) \
  GST_ELEMENT_ERROR (element, STREAM, code, \
      ("%s", tolvo_status_string (status)), (__VA_ARGS__))

guint64 gst_tolvo_frames_to_time (guint64 frames);

/* The pads and the description of an element class. */
void gst_tolvo_describe_class (GstElementClass * klass,
    GstStaticPadTemplate * sink, GstStaticPadTemplate * src,
    const gchar * longname, const gchar * classification,
    const gchar * description);

/* Whether the peer of a pad can seek in bytes: the file beneath a decoder,
 * the file an encoder writes. */
gboolean gst_tolvo_peer_seeks_bytes (GstPad * pad);

/* Maps a buffer for the library to read; FALSE, with an error posted, when
 * it cannot be mapped. */
gboolean gst_tolvo_map_input (gpointer element, GstBuffer * buf,
    GstMapInfo * map, tolvo_in_buffer * in);

/* FALSE, with an error posted, when the library had no memory for a coder. */
gboolean gst_tolvo_created (gpointer element, gconstpointer coder);

/* The "threads" property, 1 or 2: the library's second thread. */
GParamSpec *gst_tolvo_threads_param (void);

/* The flags of tolvo_encoder_begin / tolvo_decoder_begin for "threads". */
unsigned gst_tolvo_begin_flags (guint threads);

G_END_DECLS

#endif
