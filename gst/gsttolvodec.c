/* tolvodec: decodes a .tvo stream, in buffers of any size, with the
 * library's streaming decoder. GstAudioDecoder times the samples, sends
 * the caps, tags and segment ahead of them and answers the position,
 * latency and conversion queries.
 *
 * The format has no index and no sync points: the bits of a pair depend on
 * every pair before it. A seek therefore asks upstream for the stream again
 * from byte 0 and drops the samples ahead of the target; the cost of a
 * seek grows with its distance from the start (35 ms a minute of audio on
 * the machine the tests run on). */
#include "gsttolvo.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC (tolvodec_debug);
#define GST_CAT_DEFAULT tolvodec_debug

/* PCM decoded per pushed buffer at most: 8192 frames, 0.19 s (inside the
 * instance, which GObject keeps below 64 KiB). */
#define PCM_BYTES 32768

enum
{
  PROP_0,
  PROP_THREADS
};

struct _GstTolvoDec
{
  GstAudioDecoder parent;

  guint threads;                /* the property, under the object lock */

  tolvo_decoder *decoder;
  guint8 pcm[PCM_BYTES];        /* decoded data not yet given out */
  gsize pcm_fill;
  gboolean header_done;         /* header read, output format set */
  gboolean done;                /* the last wanted frame is out */
  gboolean failed;              /* an error was posted */
  gboolean at_eos;              /* decoding the end: output goes to tail */
  GstBuffer *tail;              /* given out at the drain that follows EOS */
  guint64 next_frame;           /* frame index of pcm[0] in the stream */
  guint64 start_frame, stop_frame;      /* the frames to give out */

  /* Under the object lock: read by the seek handler and the queries. */
  GstSegment segment;           /* the output segment, in time */
  gboolean have_length;
  guint64 total_frames;
  gboolean seek_pending;        /* applied at the next upstream segment */
  GstSegment seek_segment;
  guint32 seek_seqnum;
};

G_DEFINE_TYPE (GstTolvoDec, gst_tolvo_dec, GST_TYPE_AUDIO_DECODER)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (TOLVO_STREAM_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (TOLVO_PCM_CAPS));

/* The first frame whose time is at or after a time. Frame times are
 * rounded: the frame before the exact quotient may still qualify. */
static guint64
time_to_frame (guint64 time)
{
  guint64 frame = gst_util_uint64_scale_int_ceil (time, TOLVO_RATE,
      GST_SECOND);

  if (frame > 0 && gst_tolvo_frames_to_time (frame - 1) >= time)
    frame--;
  return frame;
}

static const char *
header_field_name (tolvo_header_field field)
{
  /* In the order of tolvo_header_field. */
  static const char *const names[] = { "none", "encoder", "predictor",
    "K history size", "frame size", "stereo"
  };

  return (guint) field < G_N_ELEMENTS (names) ? names[field] : "none";
}

static void
post_error (GstTolvoDec * self, tolvo_status status)
{
  tolvo_statistics stats;
  tolvo_header_info info;

  self->failed = TRUE;
  if (status == TOLVO_ERROR_NOT_TVO) {
    GST_TOLVO_ERROR (self, WRONG_TYPE, status,
        "the data does not start with \"TLVO\"");
  } else if (status == TOLVO_ERROR_HEADER) {
    tolvo_decoder_header (self->decoder, &info);
    GST_TOLVO_ERROR (self, DECODE, status, "header field out of range: %s",
        header_field_name (info.bad_field));
  } else if (!self->header_done) {
    GST_TOLVO_ERROR (self, DECODE, status, "in the header");
  } else {
    memset (&stats, 0, sizeof stats);
    tolvo_decoder_statistics (self->decoder, &stats);
    GST_TOLVO_ERROR (self, DECODE, status, "after %" G_GUINT64_FORMAT
        " bytes of the stream and %" G_GUINT64_FORMAT " bytes of PCM data",
        stats.stream_bytes, stats.pcm_bytes);
  }
}

/* Back to the start of an image; the segment and a pending seek stay. */
static void
reset_stream (GstTolvoDec * self)
{
  guint threads;

  GST_OBJECT_LOCK (self);
  threads = self->threads;
  GST_OBJECT_UNLOCK (self);
  tolvo_decoder_begin (self->decoder, gst_tolvo_begin_flags (threads));
  self->pcm_fill = 0;
  self->header_done = self->done = self->failed = self->at_eos = FALSE;
  gst_clear_buffer (&self->tail);
  self->next_frame = 0;
}

/* Once the decoder has the header: the length, the output format. */
static gboolean
start_output (GstTolvoDec * self)
{
  GstAudioDecoder *dec = GST_AUDIO_DECODER (self);
  tolvo_header_info info;
  GstAudioInfo pcm;
  guint64 total;

  if (tolvo_decoder_header (self->decoder, &info) != TOLVO_OK)
    return TRUE;
  self->header_done = TRUE;
  /* A last pair the data only partly covers was coded completed with
   * zeros; it is played completed, as a whole frame. */
  total = ((guint64) info.pcm_bytes + TOLVO_FRAME_BYTES - 1) /
      TOLVO_FRAME_BYTES;
  self->start_frame = MIN (self->start_frame, total);
  self->stop_frame = MIN (self->stop_frame, total);

  GST_OBJECT_LOCK (self);
  self->total_frames = total;
  self->have_length = TRUE;
  self->segment.duration = gst_tolvo_frames_to_time (total);
  GST_OBJECT_UNLOCK (self);

  GST_DEBUG_OBJECT (self, "%" G_GUINT64_FORMAT " frames, giving out %"
      G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT, total, self->start_frame,
      self->stop_frame);
  gst_audio_info_set_format (&pcm, GST_AUDIO_FORMAT_S16LE, TOLVO_RATE, 2,
      NULL);
  if (!gst_audio_decoder_set_output_format (dec, &pcm))
    return FALSE;
  gst_element_post_message (GST_ELEMENT (self),
      gst_message_new_duration_changed (GST_OBJECT (self)));
  return TRUE;
}

/* Decoded samples for the base class: as a part of the input frame in
 * hand, or, at the end of the stream, kept for the drain. */
static GstFlowReturn
give_out (GstTolvoDec * self, GstBuffer * buf)
{
  if (self->at_eos) {
    self->tail = self->tail ? gst_buffer_append (self->tail, buf) : buf;
    return GST_FLOW_OK;
  }
  return gst_audio_decoder_finish_subframe (GST_AUDIO_DECODER (self), buf);
}

/* Gives out the whole frames decoded (with `last`, the partial one too,
 * completed with zeros) that fall between start_frame and stop_frame. */
static GstFlowReturn
push_pcm (GstTolvoDec * self, gboolean last)
{
  GstFlowReturn ret = GST_FLOW_OK;
  gsize whole = self->pcm_fill / TOLVO_FRAME_BYTES * TOLVO_FRAME_BYTES;
  guint64 first, end, from, to;

  if (last && whole < self->pcm_fill) {
    /* pcm_fill is then below PCM_BYTES, a multiple of the frame size. */
    memset (self->pcm + self->pcm_fill, 0,
        TOLVO_FRAME_BYTES - (self->pcm_fill - whole));
    whole += TOLVO_FRAME_BYTES;
    self->pcm_fill = whole;
  }
  first = self->next_frame;
  end = first + whole / TOLVO_FRAME_BYTES;
  from = MAX (first, self->start_frame);
  to = MIN (end, self->stop_frame);
  if (from < to)
    ret = give_out (self, gst_buffer_new_memdup (self->pcm + (from - first) *
            TOLVO_FRAME_BYTES, (to - from) * TOLVO_FRAME_BYTES));
  self->next_frame = end;
  memmove (self->pcm, self->pcm + whole, self->pcm_fill - whole);
  self->pcm_fill -= whole;
  if (ret == GST_FLOW_OK && end >= self->stop_frame) {
    self->done = TRUE;
    ret = GST_FLOW_EOS;
  }
  return ret;
}

/* Feeds `in` to the decoder and gives out what it decodes. GST_FLOW_EOS
 * once the last wanted frame is out. */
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
      /* The stream ended before stop_frame: only with a seek past the
       * end, when stop_frame is clamped to the length. */
      self->done = TRUE;
      return ret == GST_FLOW_OK ? GST_FLOW_EOS : ret;
    }
    if (status == TOLVO_NEED_OUTPUT || self->pcm_fill >= TOLVO_FRAME_BYTES) {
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
gst_tolvo_dec_handle_frame (GstAudioDecoder * dec, GstBuffer * buf)
{
  GstTolvoDec *self = GST_TOLVO_DEC (dec);
  GstFlowReturn ret, closed;
  GstMapInfo map;
  tolvo_in_buffer in;

  if (!buf) {
    /* A drain: after EOS, the end of the stream; otherwise nothing is
     * held back but a partial frame, which waits for its bytes. */
    GstBuffer *tail = self->tail;

    self->tail = NULL;
    return tail ? gst_audio_decoder_finish_frame (dec, tail, 1) : GST_FLOW_OK;
  }
  if (self->done || self->failed) {
    /* Bytes after the closing word, or the rest of a failed stream. */
    gst_audio_decoder_finish_frame (dec, NULL, 1);
    return self->failed ? GST_FLOW_ERROR : GST_FLOW_EOS;
  }
  if (!gst_tolvo_map_input (self, buf, &map, &in))
    return GST_FLOW_ERROR;
  ret = decode (self, &in, 0);
  gst_buffer_unmap (buf, &map);
  closed = gst_audio_decoder_finish_subframe (dec, NULL);
  return ret == GST_FLOW_OK ? closed : ret;
}

/* A new image from byte 0, in the segment of the pending seek or in one
 * from the start. */
static GstEvent *
begin_image (GstTolvoDec * self, guint32 upstream_seqnum)
{
  GstSegment segment;
  guint32 seqnum = upstream_seqnum;
  GstEvent *event;

  reset_stream (self);
  GST_OBJECT_LOCK (self);
  if (self->seek_pending) {
    segment = self->seek_segment;
    seqnum = self->seek_seqnum;
    self->seek_pending = FALSE;
  } else {
    gst_segment_init (&segment, GST_FORMAT_TIME);
    segment.duration = self->segment.duration;
  }
  /* The first frame at or after the segment's start, and the segment moved
   * to that frame's time, so that no part of a frame is clipped. */
  self->start_frame = time_to_frame (segment.start);
  self->stop_frame = GST_CLOCK_TIME_IS_VALID (segment.stop) ?
      time_to_frame (segment.stop) : G_MAXUINT64;
  segment.start = gst_tolvo_frames_to_time (self->start_frame);
  segment.time = segment.start;
  segment.position = segment.start;
  self->segment = segment;
  GST_OBJECT_UNLOCK (self);

  event = gst_event_new_segment (&segment);
  if (seqnum != GST_SEQNUM_INVALID)
    gst_event_set_seqnum (event, seqnum);
  return event;
}

static gboolean
gst_tolvo_dec_sink_event (GstAudioDecoder * dec, GstEvent * event)
{
  GstTolvoDec *self = GST_TOLVO_DEC (dec);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:{
      const GstSegment *upstream;
      GstEvent *segment;

      gst_event_parse_segment (event, &upstream);
      /* Only the start of an image can be decoded. A segment of another
       * start is passed by: the bytes then go on as they come. */
      if (upstream->format == GST_FORMAT_BYTES && upstream->start != 0) {
        gst_event_unref (event);
        return TRUE;
      }
      segment = begin_image (self, gst_event_get_seqnum (event));
      gst_event_unref (event);
      event = segment;
      break;
    }
    case GST_EVENT_FLUSH_STOP:
      reset_stream (self);
      break;
    case GST_EVENT_EOS:
      if (!self->done && !self->failed) {
        static const guint8 nothing = 0;
        tolvo_in_buffer in = { &nothing, 0, 0 };

        self->at_eos = TRUE;
        if (decode (self, &in, 1) == GST_FLOW_ERROR) {
          gst_event_unref (event);
          return FALSE;
        }
      }
      break;
    default:
      break;
  }
  return GST_AUDIO_DECODER_CLASS (gst_tolvo_dec_parent_class)->sink_event (dec,
      event);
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

/* A time seek becomes a flushing byte seek to 0 upstream; the segment waits
 * for the upstream segment that follows it. Without a flush the base class
 * would carry its timestamps on from before the seek. */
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
  if (rate <= 0.0 || !(flags & GST_SEEK_FLAG_FLUSH)) {
    GST_DEBUG_OBJECT (self, "refusing a seek at rate %f, flags 0x%x: "
        "decoding goes forward from a flush only", rate, flags);
    return FALSE;
  }
  if (format == GST_FORMAT_DEFAULT) {
    /* Frames. */
    if (start_type != GST_SEEK_TYPE_NONE && start >= 0)
      start = gst_tolvo_frames_to_time (start);
    if (stop_type != GST_SEEK_TYPE_NONE && stop >= 0)
      stop = gst_tolvo_frames_to_time (stop);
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
  upstream = gst_event_new_seek (1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH,
      GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1);
  gst_event_set_seqnum (upstream, gst_event_get_seqnum (event));
  ok = gst_pad_push_event (GST_AUDIO_DECODER_SINK_PAD (self), upstream);
  if (!ok) {
    GST_OBJECT_LOCK (self);
    self->seek_pending = FALSE;
    GST_OBJECT_UNLOCK (self);
  }
  return ok;
}

static gboolean
gst_tolvo_dec_src_event (GstAudioDecoder * dec, GstEvent * event)
{
  gboolean ok;

  if (GST_EVENT_TYPE (event) != GST_EVENT_SEEK)
    return GST_AUDIO_DECODER_CLASS (gst_tolvo_dec_parent_class)->src_event
        (dec, event);
  ok = handle_seek (GST_TOLVO_DEC (dec), event);
  gst_event_unref (event);
  return ok;
}

/* The duration is the header's and seeking is upstream's byte seeking; the
 * rest (position, latency, conversions) is the base class's. */
static gboolean
gst_tolvo_dec_src_query (GstAudioDecoder * dec, GstQuery * query)
{
  GstTolvoDec *self = GST_TOLVO_DEC (dec);
  GstFormat format;
  gboolean known;
  guint64 frames;

  GST_OBJECT_LOCK (self);
  known = self->have_length;
  frames = self->total_frames;
  GST_OBJECT_UNLOCK (self);

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_DURATION:
      gst_query_parse_duration (query, &format, NULL);
      if (!known)
        return FALSE;
      if (format == GST_FORMAT_TIME)
        gst_query_set_duration (query, format,
            gst_tolvo_frames_to_time (frames));
      else if (format == GST_FORMAT_DEFAULT)
        gst_query_set_duration (query, format, frames);
      else if (format == GST_FORMAT_BYTES)
        gst_query_set_duration (query, format, frames * TOLVO_FRAME_BYTES);
      else
        return FALSE;
      return TRUE;
    case GST_QUERY_SEEKING:
      gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
      if (format != GST_FORMAT_TIME)
        return FALSE;
      gst_query_set_seeking (query, format,
          gst_tolvo_peer_seeks_bytes (GST_AUDIO_DECODER_SINK_PAD (dec)), 0,
          known ? (gint64) gst_tolvo_frames_to_time (frames) : -1);
      return TRUE;
    default:
      return GST_AUDIO_DECODER_CLASS (gst_tolvo_dec_parent_class)->src_query
          (dec, query);
  }
}

static gboolean
gst_tolvo_dec_start (GstAudioDecoder * dec)
{
  GstTolvoDec *self = GST_TOLVO_DEC (dec);

  /* Merged with upstream's tags ahead of the first samples. */
  gst_audio_decoder_merge_tags (dec, gst_tag_list_new (GST_TAG_AUDIO_CODEC,
          "Tolvo lossless audio", NULL), GST_TAG_MERGE_REPLACE);
  GST_OBJECT_LOCK (self);
  gst_segment_init (&self->segment, GST_FORMAT_TIME);
  self->seek_pending = FALSE;
  self->have_length = FALSE;
  GST_OBJECT_UNLOCK (self);
  self->decoder = tolvo_decoder_create ();
  if (!gst_tolvo_created (self, self->decoder))
    return FALSE;
  reset_stream (self);
  return TRUE;
}

static gboolean
gst_tolvo_dec_stop (GstAudioDecoder * dec)
{
  GstTolvoDec *self = GST_TOLVO_DEC (dec);

  gst_clear_buffer (&self->tail);
  g_clear_pointer (&self->decoder, tolvo_decoder_free);
  return TRUE;
}

static void
gst_tolvo_dec_set_property (GObject * object, guint id, const GValue * value,
    GParamSpec * pspec)
{
  if (id != PROP_THREADS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK (object);
  GST_TOLVO_DEC (object)->threads = g_value_get_uint (value);
  GST_OBJECT_UNLOCK (object);
}

static void
gst_tolvo_dec_get_property (GObject * object, guint id, GValue * value,
    GParamSpec * pspec)
{
  if (id != PROP_THREADS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK (object);
  g_value_set_uint (value, GST_TOLVO_DEC (object)->threads);
  GST_OBJECT_UNLOCK (object);
}

static void
gst_tolvo_dec_init (GstTolvoDec * self)
{
  self->threads = 1;
  gst_segment_init (&self->segment, GST_FORMAT_TIME);
}

static void
gst_tolvo_dec_class_init (GstTolvoDecClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioDecoderClass *dec_class = GST_AUDIO_DECODER_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (tolvodec_debug, "tolvodec", 0, "tolvo decoder");
  gst_tolvo_describe_class (element_class, &sink_template, &src_template,
      "Tolvo decoder", "Codec/Decoder/Audio",
      "Decodes .tvo lossless CD audio to 16-bit stereo 44100 Hz PCM");
  object_class->set_property = gst_tolvo_dec_set_property;
  object_class->get_property = gst_tolvo_dec_get_property;
  g_object_class_install_property (object_class, PROP_THREADS,
      gst_tolvo_threads_param ());

  dec_class->start = gst_tolvo_dec_start;
  dec_class->stop = gst_tolvo_dec_stop;
  dec_class->handle_frame = gst_tolvo_dec_handle_frame;
  dec_class->sink_event = gst_tolvo_dec_sink_event;
  dec_class->src_event = gst_tolvo_dec_src_event;
  dec_class->src_query = gst_tolvo_dec_src_query;
}
