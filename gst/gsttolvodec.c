/* tolvodec: decodes a .tvo stream, in buffers of any size, with the
 * library's streaming decoder.
 *
 * The format has no index and no sync points: the bits of a pair depend on
 * every pair before it. A seek therefore asks upstream for the stream again
 * from byte 0 and drops the samples ahead of the target; the cost of a
 * seek grows with its distance from the start (35 ms a minute of audio on
 * the machine the tests run on). */
#include "gsttolvodec.h"

#include <string.h>
#include <tolvo/tolvo.h>

GST_DEBUG_CATEGORY_STATIC (tolvodec_debug);
#define GST_CAT_DEFAULT tolvodec_debug

#define RATE 44100
#define FRAME_BYTES 4
/* PCM decoded per pushed buffer at most: 16384 frames, 0.37 s. */
#define PCM_BYTES 65536

struct _GstTolvoDec
{
  GstElement parent;
  GstPad *sinkpad, *srcpad;

  tolvo_decoder *decoder;
  guint8 *pcm;                  /* PCM_BYTES of decoded data not yet pushed */
  gsize pcm_fill;
  gboolean header_done;         /* header read, caps and segment pushed */
  gboolean caps_sent;
  gboolean done;                /* the last wanted frame is out */
  gboolean failed;              /* an error was posted */
  gboolean discont;
  guint64 next_frame;           /* frame index of pcm[0] in the stream */
  guint64 start_frame, stop_frame;      /* the frames to push */

  /* Under the object lock: read by the seek handler and the queries. */
  GstSegment segment;           /* the output segment, in time */
  guint32 segment_seqnum;
  gboolean have_length;
  guint64 total_frames;
  gboolean seek_pending;        /* applied at the next upstream segment */
  GstSegment seek_segment;
  guint32 seek_seqnum;
};

G_DEFINE_TYPE (GstTolvoDec, gst_tolvo_dec, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS ("audio/x-tolvo"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) S16LE, "
        "rate = (int) 44100, channels = (int) 2, "
        "layout = (string) interleaved"));

static guint64
frames_to_time (guint64 frames)
{
  return gst_util_uint64_scale_int (frames, GST_SECOND, RATE);
}

/* The first frame at or after a time. */
static guint64
time_to_frame (guint64 time)
{
  return gst_util_uint64_scale_int_ceil (time, RATE, GST_SECOND);
}

static const char *
header_field_name (tolvo_header_field field)
{
  switch (field) {
    case TOLVO_FIELD_ENCODER:
      return "encoder";
    case TOLVO_FIELD_PREDICTOR:
      return "predictor";
    case TOLVO_FIELD_K_HISTORY_SIZE:
      return "K history size";
    case TOLVO_FIELD_FRAME_SIZE:
      return "frame size";
    case TOLVO_FIELD_STEREO:
      return "stereo";
    default:
      return "none";
  }
}

/* The error message's text is the library's own description of the status. */
static void
post_error (GstTolvoDec * self, tolvo_status status)
{
  tolvo_statistics stats;
  tolvo_header_info info;

  self->failed = TRUE;
  if (status == TOLVO_ERROR_NOT_TVO) {
    GST_ELEMENT_ERROR (self, STREAM, WRONG_TYPE, ("%s",
            tolvo_status_string (status)),
        ("the data does not start with \"TLVO\""));
  } else if (status == TOLVO_ERROR_HEADER) {
    tolvo_decoder_header (self->decoder, &info);
    GST_ELEMENT_ERROR (self, STREAM, DECODE, ("%s",
            tolvo_status_string (status)), ("header field out of range: %s",
            header_field_name (info.bad_field)));
  } else if (!self->header_done) {
    GST_ELEMENT_ERROR (self, STREAM, DECODE, ("%s",
            tolvo_status_string (status)), ("in the header"));
  } else {
    memset (&stats, 0, sizeof stats);
    tolvo_decoder_statistics (self->decoder, &stats);
    GST_ELEMENT_ERROR (self, STREAM, DECODE, ("%s",
            tolvo_status_string (status)),
        ("after %" G_GUINT64_FORMAT " bytes of the stream and %"
            G_GUINT64_FORMAT " bytes of PCM data", stats.stream_bytes,
            stats.pcm_bytes));
  }
}

/* Back to the start of a stream; the segment and a pending seek stay. */
static void
reset_stream (GstTolvoDec * self)
{
  tolvo_decoder_begin (self->decoder, 0);
  self->pcm_fill = 0;
  self->header_done = FALSE;
  self->done = FALSE;
  self->failed = FALSE;
  self->discont = TRUE;
  self->next_frame = 0;
}

/* Once the decoder has the header: caps, duration, the segment. */
static gboolean
start_output (GstTolvoDec * self)
{
  tolvo_header_info info;
  GstSegment segment;
  GstEvent *event;
  guint32 seqnum;
  guint64 total;

  if (tolvo_decoder_header (self->decoder, &info) != TOLVO_OK)
    return TRUE;
  self->header_done = TRUE;
  /* A last pair the data only partly covers was coded completed with
   * zeros; it is played completed, as a whole frame. */
  total = ((guint64) info.pcm_bytes + FRAME_BYTES - 1) / FRAME_BYTES;

  GST_OBJECT_LOCK (self);
  self->total_frames = total;
  self->have_length = TRUE;
  self->segment.duration = frames_to_time (total);
  /* The first frame at or after the segment's start, and the segment moved
   * to that frame's time, so that its samples are not clipped. */
  self->start_frame = MIN (time_to_frame (self->segment.start), total);
  self->segment.start = frames_to_time (self->start_frame);
  self->segment.time = self->segment.start;
  self->segment.position = self->segment.start;
  self->stop_frame = total;
  if (GST_CLOCK_TIME_IS_VALID (self->segment.stop))
    self->stop_frame = MIN (time_to_frame (self->segment.stop), total);
  segment = self->segment;
  seqnum = self->segment_seqnum;
  GST_OBJECT_UNLOCK (self);

  GST_DEBUG_OBJECT (self, "%" G_GUINT64_FORMAT " frames, pushing %"
      G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT, total, self->start_frame,
      self->stop_frame);
  if (!self->caps_sent) {
    GstCaps *caps = gst_pad_get_pad_template_caps (self->srcpad);
    GstTagList *tags;

    caps = gst_caps_fixate (caps);
    if (!gst_pad_set_caps (self->srcpad, caps)) {
      gst_caps_unref (caps);
      return FALSE;
    }
    gst_caps_unref (caps);
    self->caps_sent = TRUE;
    tags = gst_tag_list_new (GST_TAG_AUDIO_CODEC, "Tolvo lossless audio",
        NULL);
    gst_pad_push_event (self->srcpad, gst_event_new_tag (tags));
  }
  event = gst_event_new_segment (&segment);
  if (seqnum != GST_SEQNUM_INVALID)
    gst_event_set_seqnum (event, seqnum);
  gst_pad_push_event (self->srcpad, event);
  gst_element_post_message (GST_ELEMENT (self),
      gst_message_new_duration_changed (GST_OBJECT (self)));
  return TRUE;
}

/* Pushes the whole frames decoded (with `last`, the partial one too,
 * completed with zeros) that fall between start_frame and stop_frame. */
static GstFlowReturn
push_pcm (GstTolvoDec * self, gboolean last)
{
  GstFlowReturn ret = GST_FLOW_OK;
  gsize whole = self->pcm_fill / FRAME_BYTES * FRAME_BYTES;
  guint64 first, end, from, to;

  if (last && whole < self->pcm_fill) {
    /* pcm_fill is then below PCM_BYTES, a multiple of FRAME_BYTES. */
    memset (self->pcm + self->pcm_fill, 0, FRAME_BYTES - (self->pcm_fill - whole));
    whole += FRAME_BYTES;
    self->pcm_fill = whole;
  }
  first = self->next_frame;
  end = first + whole / FRAME_BYTES;
  from = MAX (first, self->start_frame);
  to = MIN (end, self->stop_frame);
  if (from < to) {
    GstBuffer *buf = gst_buffer_new_memdup (self->pcm + (from - first) * FRAME_BYTES,
        (to - from) * FRAME_BYTES);

    GST_BUFFER_PTS (buf) = frames_to_time (from);
    GST_BUFFER_DURATION (buf) = frames_to_time (to) - GST_BUFFER_PTS (buf);
    GST_BUFFER_OFFSET (buf) = from;
    GST_BUFFER_OFFSET_END (buf) = to;
    if (self->discont) {
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
      self->discont = FALSE;
    }
    ret = gst_pad_push (self->srcpad, buf);
  }
  self->next_frame = end;
  memmove (self->pcm, self->pcm + whole, self->pcm_fill - whole);
  self->pcm_fill -= whole;
  if (ret == GST_FLOW_OK && end >= self->stop_frame) {
    self->done = TRUE;
    ret = GST_FLOW_EOS;
  }
  return ret;
}

/* Feeds `in` to the decoder and pushes what it gives. GST_FLOW_EOS once the
 * last wanted frame is out. */
static GstFlowReturn
decode (GstTolvoDec * self, tolvo_in_buffer * in, int end)
{
  for (;;) {
    tolvo_out_buffer out = { self->pcm, PCM_BYTES, self->pcm_fill };
    tolvo_status status;
    GstFlowReturn ret;

    status = tolvo_decoder_decompress (self->decoder, &out, in, end);
    self->pcm_fill = out.pos;
    if (TOLVO_IS_ERROR (status)) {
      post_error (self, status);
      return GST_FLOW_ERROR;
    }
    if (!self->header_done && !start_output (self))
      return GST_FLOW_NOT_NEGOTIATED;
    if (status == TOLVO_END) {
      ret = push_pcm (self, TRUE);
      if (ret == GST_FLOW_OK) {
        /* The stream ended before stop_frame: only with a seek past the
         * end, when stop_frame is clamped to the length. */
        self->done = TRUE;
        ret = GST_FLOW_EOS;
      }
      return ret;
    }
    if (status == TOLVO_NEED_OUTPUT || self->pcm_fill >= FRAME_BYTES) {
      ret = push_pcm (self, FALSE);
      if (ret != GST_FLOW_OK)
        return ret;
    }
    if (status == TOLVO_NEED_INPUT) {
      if (end) {
        /* The library reports a short stream itself; kept from looping. */
        post_error (self, TOLVO_ERROR_TRUNCATED);
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_OK;
    }
  }
}

static GstFlowReturn
gst_tolvo_dec_chain (GstPad * pad, GstObject * parent, GstBuffer * buf)
{
  GstTolvoDec *self = GST_TOLVO_DEC (parent);
  GstFlowReturn ret;
  GstMapInfo map;
  tolvo_in_buffer in;

  (void) pad;
  if (self->done || self->failed) {
    /* Bytes after the closing word, or the rest of a failed stream. */
    gst_buffer_unref (buf);
    return self->failed ? GST_FLOW_ERROR : GST_FLOW_EOS;
  }
  if (!gst_buffer_map (buf, &map, GST_MAP_READ)) {
    gst_buffer_unref (buf);
    GST_ELEMENT_ERROR (self, STREAM, FAILED, (NULL), ("cannot map a buffer"));
    return GST_FLOW_ERROR;
  }
  in.src = map.data;
  in.size = map.size;
  in.pos = 0;
  ret = decode (self, &in, 0);
  gst_buffer_unmap (buf, &map);
  gst_buffer_unref (buf);
  return ret;
}

/* Sets the segment for a new stream from byte 0 of the image: the pending
 * seek's, or one from the start. */
static void
begin_from_start (GstTolvoDec * self, guint32 upstream_seqnum)
{
  GST_OBJECT_LOCK (self);
  if (self->seek_pending) {
    self->segment = self->seek_segment;
    self->segment_seqnum = self->seek_seqnum;
    self->seek_pending = FALSE;
  } else {
    gst_segment_init (&self->segment, GST_FORMAT_TIME);
    self->segment_seqnum = upstream_seqnum;
  }
  GST_OBJECT_UNLOCK (self);
  reset_stream (self);
}

static gboolean
gst_tolvo_dec_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstTolvoDec *self = GST_TOLVO_DEC (parent);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:
      /* The output caps are fixed; they go out with the header. */
      gst_event_unref (event);
      return TRUE;
    case GST_EVENT_SEGMENT:{
      const GstSegment *upstream;

      gst_event_parse_segment (event, &upstream);
      /* Only the start of an image can be decoded. A segment of another
       * start is passed by: the bytes then go on as they come. */
      if (upstream->format != GST_FORMAT_BYTES || upstream->start == 0)
        begin_from_start (self, gst_event_get_seqnum (event));
      gst_event_unref (event);
      return TRUE;
    }
    case GST_EVENT_FLUSH_STOP:
      reset_stream (self);
      return gst_pad_push_event (self->srcpad, event);
    case GST_EVENT_EOS:
      if (!self->done && !self->failed) {
        static const guint8 nothing = 0;
        tolvo_in_buffer in = { &nothing, 0, 0 };

        if (decode (self, &in, 1) == GST_FLOW_ERROR) {
          gst_event_unref (event);
          return FALSE;
        }
      }
      return gst_pad_push_event (self->srcpad, event);
    default:
      return gst_pad_event_default (pad, parent, event);
  }
}

/* gst_segment_do_seek asserts that a seek's start does not pass its stop;
 * such a seek is refused here instead. */
static gboolean
seek_in_order (const GstSegment * segment, GstSeekType start_type,
    gint64 start, GstSeekType stop_type, gint64 stop)
{
  gint64 duration = GST_CLOCK_TIME_IS_VALID (segment->duration) ?
      (gint64) segment->duration : -1;
  gint64 from = segment->start;
  gint64 to = GST_CLOCK_TIME_IS_VALID (segment->stop) ?
      (gint64) segment->stop : -1;

  if (start_type == GST_SEEK_TYPE_SET)
    from = start;
  else if (start_type == GST_SEEK_TYPE_END && duration >= 0)
    from = duration + start;
  if (stop_type == GST_SEEK_TYPE_SET)
    to = stop;
  else if (stop_type == GST_SEEK_TYPE_END)
    to = duration >= 0 ? duration + stop : -1;
  return to < 0 || MAX (from, 0) <= to;
}

/* A time seek becomes a byte seek to 0 upstream; the segment waits for the
 * upstream segment that follows it. */
static gboolean
handle_seek (GstTolvoDec * self, GstEvent * event)
{
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  GstSegment segment;
  GstEvent *upstream;
  gboolean ok;

  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);
  if (rate <= 0.0) {
    GST_DEBUG_OBJECT (self, "refusing a seek at rate %f: decoding goes "
        "forward only", rate);
    return FALSE;
  }
  if (format == GST_FORMAT_DEFAULT) {
    /* Frames. */
    if (start_type != GST_SEEK_TYPE_NONE && start >= 0)
      start = frames_to_time (start);
    if (stop_type != GST_SEEK_TYPE_NONE && stop >= 0)
      stop = frames_to_time (stop);
  } else if (format != GST_FORMAT_TIME) {
    GST_DEBUG_OBJECT (self, "refusing a seek in %s",
        gst_format_get_name (format));
    return FALSE;
  }

  GST_OBJECT_LOCK (self);
  segment = self->segment;
  if (!seek_in_order (&segment, start_type, start, stop_type, stop)
      || !gst_segment_do_seek (&segment, rate, GST_FORMAT_TIME, flags,
          start_type, start, stop_type, stop, NULL)) {
    GST_OBJECT_UNLOCK (self);
    return FALSE;
  }
  self->seek_segment = segment;
  self->seek_seqnum = gst_event_get_seqnum (event);
  self->seek_pending = TRUE;
  GST_OBJECT_UNLOCK (self);

  GST_DEBUG_OBJECT (self, "seek to %" GST_TIME_FORMAT ": decoding again from "
      "the start", GST_TIME_ARGS (segment.start));
  upstream = gst_event_new_seek (1.0, GST_FORMAT_BYTES,
      flags & GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE,
      -1);
  gst_event_set_seqnum (upstream, gst_event_get_seqnum (event));
  ok = gst_pad_push_event (self->sinkpad, upstream);
  if (!ok) {
    GST_OBJECT_LOCK (self);
    self->seek_pending = FALSE;
    GST_OBJECT_UNLOCK (self);
  }
  return ok;
}

static gboolean
gst_tolvo_dec_src_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstTolvoDec *self = GST_TOLVO_DEC (parent);
  gboolean ok;

  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK) {
    ok = handle_seek (self, event);
    gst_event_unref (event);
    return ok;
  }
  return gst_pad_event_default (pad, parent, event);
}

static gboolean
gst_tolvo_dec_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  GstTolvoDec *self = GST_TOLVO_DEC (parent);

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_DURATION:{
      GstFormat format;
      gboolean known;
      guint64 frames;

      gst_query_parse_duration (query, &format, NULL);
      GST_OBJECT_LOCK (self);
      known = self->have_length;
      frames = self->total_frames;
      GST_OBJECT_UNLOCK (self);
      if (!known)
        return FALSE;
      if (format == GST_FORMAT_TIME)
        gst_query_set_duration (query, format, frames_to_time (frames));
      else if (format == GST_FORMAT_DEFAULT)
        gst_query_set_duration (query, format, frames);
      else if (format == GST_FORMAT_BYTES)
        gst_query_set_duration (query, format, frames * FRAME_BYTES);
      else
        return FALSE;
      return TRUE;
    }
    case GST_QUERY_SEEKING:{
      GstFormat format;
      GstQuery *bytes;
      gboolean seekable = FALSE;
      gint64 duration = -1;

      gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
      if (format != GST_FORMAT_TIME)
        return FALSE;
      bytes = gst_query_new_seeking (GST_FORMAT_BYTES);
      if (gst_pad_peer_query (self->sinkpad, bytes))
        gst_query_parse_seeking (bytes, NULL, &seekable, NULL, NULL);
      gst_query_unref (bytes);
      GST_OBJECT_LOCK (self);
      if (self->have_length)
        duration = frames_to_time (self->total_frames);
      GST_OBJECT_UNLOCK (self);
      gst_query_set_seeking (query, format, seekable, 0, duration);
      return TRUE;
    }
    default:
      return gst_pad_query_default (pad, parent, query);
  }
}

static GstStateChangeReturn
gst_tolvo_dec_change_state (GstElement * element, GstStateChange transition)
{
  GstTolvoDec *self = GST_TOLVO_DEC (element);
  GstStateChangeReturn ret;

  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    self->decoder = tolvo_decoder_create ();
    if (!self->decoder) {
      GST_ELEMENT_ERROR (self, RESOURCE, FAILED, (NULL),
          ("no memory for the decoder"));
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    GST_OBJECT_LOCK (self);
    gst_segment_init (&self->segment, GST_FORMAT_TIME);
    self->segment_seqnum = GST_SEQNUM_INVALID;
    self->seek_pending = FALSE;
    self->have_length = FALSE;
    GST_OBJECT_UNLOCK (self);
    self->caps_sent = FALSE;
    reset_stream (self);
  }
  ret = GST_ELEMENT_CLASS (gst_tolvo_dec_parent_class)->change_state (element,
      transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->decoder) {
    tolvo_decoder_free (self->decoder);
    self->decoder = NULL;
  }
  return ret;
}

static void
gst_tolvo_dec_finalize (GObject * object)
{
  GstTolvoDec *self = GST_TOLVO_DEC (object);

  if (self->decoder)
    tolvo_decoder_free (self->decoder);
  g_free (self->pcm);
  G_OBJECT_CLASS (gst_tolvo_dec_parent_class)->finalize (object);
}

static void
gst_tolvo_dec_init (GstTolvoDec * self)
{
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, gst_tolvo_dec_chain);
  gst_pad_set_event_function (self->sinkpad, gst_tolvo_dec_sink_event);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  gst_pad_set_event_function (self->srcpad, gst_tolvo_dec_src_event);
  gst_pad_set_query_function (self->srcpad, gst_tolvo_dec_src_query);
  gst_pad_use_fixed_caps (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);

  self->pcm = g_malloc (PCM_BYTES);
  gst_segment_init (&self->segment, GST_FORMAT_TIME);
  self->segment_seqnum = GST_SEQNUM_INVALID;
}

static void
gst_tolvo_dec_class_init (GstTolvoDecClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (tolvodec_debug, "tolvodec", 0, "tolvo decoder");
  object_class->finalize = gst_tolvo_dec_finalize;
  element_class->change_state = gst_tolvo_dec_change_state;
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Tolvo decoder",
      "Codec/Decoder/Audio",
      "Decodes .tvo lossless CD audio to 16-bit stereo 44100 Hz PCM",
      "The tolvo developers");
}
