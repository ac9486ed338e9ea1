/* The tolvo GStreamer plugin: tolvodec, tolvoenc and a type finder for
 * .tvo streams, so that decodebin and playbin plug the decoder. */
#include "gsttolvo.h"

#include <string.h>

/* A header the library accepts is certain; the magic alone (a header cut
 * short or a field out of range) still goes to tolvodec, whose error then
 * names the fault instead of "could not determine type". */
static void
tolvo_type_find (GstTypeFind * tf, gpointer unused)
{
  const guint8 *data;
  tolvo_header_info info;

  (void) unused;
  data = gst_type_find_peek (tf, 0, TOLVO_HEADER_BYTES);
  if (data && tolvo_read_header (data, TOLVO_HEADER_BYTES, &info) == TOLVO_OK) {
    gst_type_find_suggest_empty_simple (tf, GST_TYPE_FIND_MAXIMUM,
        TOLVO_STREAM_CAPS);
    return;
  }
  data = gst_type_find_peek (tf, 0, 4);
  if (data && memcmp (data, "TLVO", 4) == 0)
    gst_type_find_suggest_empty_simple (tf, GST_TYPE_FIND_LIKELY,
        TOLVO_STREAM_CAPS);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  GstCaps *caps = gst_caps_new_empty_simple (TOLVO_STREAM_CAPS);
  gboolean ok;

  ok = gst_type_find_register (plugin, "audio/x-tolvo", GST_RANK_PRIMARY,
      tolvo_type_find, "tvo", caps, NULL, NULL);
  gst_caps_unref (caps);
  ok = ok && gst_element_register (plugin, "tolvodec", GST_RANK_PRIMARY,
      GST_TYPE_TOLVO_DEC);
  ok = ok && gst_element_register (plugin, "tolvoenc", GST_RANK_PRIMARY,
      GST_TYPE_TOLVO_ENC);
  return ok;
}

#define PACKAGE "tolvo"
#define GST_PACKAGE_NAME "tolvo"
#define GST_PACKAGE_ORIGIN "The tolvo project"
#define VERSION G_STRINGIFY (TOLVO_VERSION_MAJOR) "." \
    G_STRINGIFY (TOLVO_VERSION_MINOR) "." G_STRINGIFY (TOLVO_VERSION_PATCH)

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvo,
    "Lossless CD audio in .tvo files", plugin_init, VERSION,
    "BSD", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
