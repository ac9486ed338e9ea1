/*
 * Gives the decoder and encoder elements their common steps: class setup, the thread setting,
 * frame times, input mapping and the byte-seek test. Nothing is stored here; state stays with the
 * calling element, and failures are posted on it.
 */
#include "gsttolvo.h"

#include <gst/audio/audio.h>

/* Rounded, as the audio base classes time samples. */
guint64
gst_tolvo_frames_to_time (guint64 frames)
{
  /* Frame 1 lies at 22675.74 ns and becomes 22676, so converting back with a ceiling alone would
     give frame 2. */
  return GST_FRAMES_TO_CLOCK_TIME (frames, TOLVO_RATE);
}

void
gst_tolvo_describe_class (GstElementClass * klass,
    GstStaticPadTemplate * sink, GstStaticPadTemplate * src,
    const gchar * longname, const gchar * classification,
    const gchar * description)
{
  gst_element_class_add_static_pad_template (klass, sink);
  gst_element_class_add_static_pad_template (klass, src);
  gst_element_class_set_static_metadata (klass, longname, classification,
      description, "The tolvo developers");
}

gboolean
gst_tolvo_peer_seeks_bytes (GstPad * pad)
{
  GstQuery *query = gst_query_new_seeking (GST_FORMAT_BYTES);
  gboolean seekable = FALSE;

  /* An unanswered query leaves FALSE, which makes the encoder require a length up front. */
  if (gst_pad_peer_query (pad, query))
    gst_query_parse_seeking (query, NULL, &seekable, NULL, NULL);
  gst_query_unref (query);
  return seekable;
}

/* After TRUE the caller must unmap `map`, but only once done with `in`, which points into it. */
gboolean
gst_tolvo_map_input (gpointer element, GstBuffer * buf, GstMapInfo * map,
    tolvo_in_buffer * in)
{
  if (!gst_buffer_map (buf, map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR (element, STREAM, FAILED, (NULL),
        ("cannot map a buffer"));
    return FALSE;
  }
  in->src = map->data;
  in->size = map->size;
  in->pos = 0;
  return TRUE;
}

gboolean
gst_tolvo_created (gpointer element, gconstpointer coder)
{
  if (!coder)
    GST_ELEMENT_ERROR (element, RESOURCE, FAILED, (NULL),
        ("no memory for the library's coder"));
  return coder != NULL;
}

GParamSpec *
gst_tolvo_threads_param (void)
{
  /* Coders take the value when an image begins; a later change waits for the next. */
  return g_param_spec_uint ("threads", "Threads",
      "Threads the coding runs on: 2 moves the entropy coding to a second "
      "thread (the bytes are those of one); worth it on long files with a "
      "processor to spare, and for decoding only with large upstream "
      "buffers (512 KiB or more), since the decoder waits for each", 1, 2, 1,
      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
}

unsigned
gst_tolvo_begin_flags (guint threads)
{
  return threads == 2 ? TOLVO_FLAG_TWO_THREADS : 0;
}
