/* What tolvodec and tolvoenc share: the PCM a .tvo stream holds, the
 * property for the library's threads, errors in the library's words. */
#ifndef GST_TOLVO_COMMON_H
#define GST_TOLVO_COMMON_H

#include <gst/gst.h>
#include <tolvo/tolvo.h>

G_BEGIN_DECLS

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

/* FALSE, with an error posted, when the library had no memory for a coder. */
gboolean gst_tolvo_created (gpointer element, gconstpointer coder);

/* The "threads" property, 1 or 2: the library's second thread. */
void gst_tolvo_install_threads_property (GObjectClass * klass, guint id);

/* The flags of tolvo_encoder_begin / tolvo_decoder_begin for the
 * element's "threads", read under its object lock. */
unsigned gst_tolvo_begin_flags (GstObject * element, const guint * threads);

G_END_DECLS

#endif
