/* tolvoenc: encodes 16-bit stereo 44100 Hz PCM into a .tvo stream with the
 * library's streaming encoder.
 *
 * The header stores the PCM data length ahead of the stream. On a sink that
 * can seek (a file), the length is left open and the header written again
 * at the end, as wavenc does; the result is byte for byte the image a known
 * length gives. On a sink that cannot seek (a pipe), the length must come
 * from upstream's duration beforehand, and audio that ends early or runs
 * past it is an error. */
#include "gsttolvoenc.h"

#include <string.h>
#include <tolvo/tolvo.h>

/* Buffers of PCM arrive on the sink pad and leave the source pad as bytes of one image. The first
   buffer, or the end of the stream if none came, runs start, which settles how the length is known
   and begins the encoder. From then on the chain function hands input to encode, which drains the
   encoder through push_bytes, and the end-of-stream event runs finish. The flags started, done and
   failed carry the progress between these calls; going from READY to PAUSED or a flush clears
   them. */
GST_DEBUG_CATEGORY_STATIC (tolvoenc_debug);
#define GST_CAT_DEFAULT tolvoenc_debug

#define RATE 44100
#define FRAME_BYTES 4
/* The most one pushed buffer holds; encode goes round again when the encoder has more. */
#define OUT_BYTES 65536

enum
{
  /* GObject reserves property id 0, so the real ids begin at 1. */
  PROP_0,
  PROP_ENCODER,
  PROP_PREDICTOR,
  PROP_K_HISTORY_SIZE,
  PROP_FRAME_SIZE,
  PROP_STEREO
};

struct _GstTolvoEnc
{
  GstElement parent;
  GstPad *sinkpad, *srcpad;

  /* Properties, under the object lock. */
  tolvo_settings settings;

  /* Exists from NULL to READY until the way back to NULL. */
  tolvo_encoder *encoder;
  /* Set once the encoder has begun and the output segment is about to go out; a failed start
     leaves it FALSE. */
  gboolean started;
  gboolean done;                /* the image is complete */
  /* Set along with a posted error: later buffers are then refused and the end of the stream skips
     finish. */
  gboolean failed;
  gboolean rewrite_header;      /* begun with an unknown length */
  /* Written only when rewrite_header is FALSE, and used for the error texts. */
  guint64 length;               /* the length begun with, when known */
  /* Gives the buffers their offsets. The final header is not counted, as it lies over bytes
     already pushed. */
  guint64 offset;               /* bytes pushed */
  guint8 *out;                  /* OUT_BYTES */
};

G_DEFINE_TYPE (GstTolvoEnc, gst_tolvo_enc, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) S16LE, "
        "rate = (int) 44100, channels = (int) 2, "
        "layout = (string) interleaved"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS ("audio/x-tolvo"));

/* The values are the program's: -en 1 to 3, -pr 0 to 5. */
#define GST_TYPE_TOLVO_ENC_ENCODER (gst_tolvo_enc_encoder_get_type ())
static GType
gst_tolvo_enc_encoder_get_type (void)
{
  static GType type = 0;
  /* Static because GObject keeps a pointer to the table instead of copying it; the zero entry ends
     it. */
  static const GEnumValue values[] = {
    {TOLVO_ENCODER_SINGLE_K, "One K for both channels", "single-k"},
    {TOLVO_ENCODER_DUAL_K, "One K per channel", "dual-k"},
    {TOLVO_ENCODER_DUAL_K_WINDOW,
        "One K per channel, the mean over a window of estimates",
        "dual-k-window"},
    {0, NULL, NULL}
  };

  /* One thread registers the type while others wait; a second registration under the same name
     would fail. */
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("GstTolvoEncEncoder",
            values));
  return type;
}

#define GST_TYPE_TOLVO_ENC_PREDICTOR (gst_tolvo_enc_predictor_get_type ())
/* These values count from 0 while the settings hold them from 1: "order-2" is 2 here and 3 in
   settings.predictor. The property functions convert both ways. */
static GType
gst_tolvo_enc_predictor_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {0, "Order 0", "order-0"},
    {1, "Order 1", "order-1"},
    {2, "Order 2", "order-2"},
    {3, "Order 3", "order-3"},
    {4, "The order that predicted the last value best", "per-value"},
    {5, "The best order of each frame, chosen ahead", "per-frame"},
    {0, NULL, NULL}
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("GstTolvoEncPredictor",
            values));
  return type;
}

/* The library's text for the status becomes the message, and `detail` its debug part. Setting
   failed keeps later buffers from reaching the encoder. */
static void
post_error (GstTolvoEnc * self, tolvo_status status, const char *detail)
{
  self->failed = TRUE;
  GST_ELEMENT_ERROR (self, STREAM, ENCODE, ("%s",
          tolvo_status_string (status)), ("%s", detail));
}

static gboolean
sink_can_seek (GstTolvoEnc * self)
{
  GstQuery *query = gst_query_new_seeking (GST_FORMAT_BYTES);
  gboolean seekable = FALSE;

  /* A peer that does not answer leaves seekable FALSE, so the output is treated as a pipe and a
     length is required. */
  if (gst_pad_peer_query (self->srcpad, query))
    gst_query_parse_seeking (query, NULL, &seekable, NULL, NULL);
  gst_query_unref (query);
  return seekable;
}

/* The PCM length upstream announces, in bytes; FALSE when it cannot tell. */
static gboolean
upstream_length (GstTolvoEnc * self, guint64 * bytes)
{
  gint64 value;

  /* The formats are tried from the most direct to the one that needs rounding. A peer may answer
     -1 for an unknown duration, which counts as no answer. */
  if (gst_pad_peer_query_duration (self->sinkpad, GST_FORMAT_BYTES, &value)
      && value >= 0) {
    *bytes = value;
    return TRUE;
  }
  /* For raw audio this format counts frames: 44100 of them make 176400 bytes. */
  if (gst_pad_peer_query_duration (self->sinkpad, GST_FORMAT_DEFAULT, &value)
      && value >= 0) {
    *bytes = (guint64) value * FRAME_BYTES;
    return TRUE;
  }
  /* Rounding to the nearest frame undoes the truncation to nanoseconds: frame 1 lies at 22675 ns,
     which scales to 0.99997 frames and must give 1, not 0. Multiplying afterwards keeps the length
     a multiple of FRAME_BYTES. */
  if (gst_pad_peer_query_duration (self->sinkpad, GST_FORMAT_TIME, &value)
      && value >= 0) {
    *bytes = gst_util_uint64_scale_int_round (value, RATE, GST_SECOND)
        * FRAME_BYTES;
    return TRUE;
  }
  return FALSE;
}

/* Begins an image. On failure an error has been posted, failed is set and started stays FALSE. */
static GstFlowReturn
start (GstTolvoEnc * self)
{
  tolvo_settings settings;
  tolvo_status status;
  GstSegment segment;
  guint64 length = TOLVO_UNKNOWN_LENGTH;

  /* A copy, so that the lock is not held below: posting an error takes the same lock. Properties
     changed later do not reach the image under way. */
  GST_OBJECT_LOCK (self);
  settings = self->settings;
  GST_OBJECT_UNLOCK (self);

  self->rewrite_header = sink_can_seek (self);
  /* With a sink that can seek, upstream is not asked at all and length stays TOLVO_UNKNOWN_LENGTH. */
  if (!self->rewrite_header) {
    if (!upstream_length (self, &length)) {
      self->failed = TRUE;
      GST_ELEMENT_ERROR (self, STREAM, ENCODE,
          ("The length of the audio is not known and the output cannot seek"),
          ("A .tvo header holds the length of the PCM data ahead of the "
              "stream: give tolvoenc a sink that can seek (a file) or a "
              "source that knows its duration (a WAV file)."));
      return GST_FLOW_ERROR;
    }
    /* The limit is 4294967295 bytes, at 176400 bytes a second about 6 hours and 45 minutes. */
    if (length > G_MAXUINT32) {
      self->failed = TRUE;
      GST_ELEMENT_ERROR (self, STREAM, ENCODE,
          ("The audio is longer than a .tvo file can hold"),
          ("%" G_GUINT64_FORMAT " bytes of PCM data, at most %u", length,
              G_MAXUINT32));
      return GST_FLOW_ERROR;
    }
    self->length = length;
  }
  GST_DEBUG_OBJECT (self, "%s", self->rewrite_header ?
      "header written again at the end" : "length from upstream");
  status = tolvo_encoder_begin (self->encoder, &settings, length, 0);
  if (TOLVO_IS_ERROR (status)) {
    post_error (self, status, "tolvo_encoder_begin");
    return GST_FLOW_ERROR;
  }
  self->started = TRUE;
  /* Upstream's segment is dropped in the event handler, so this one takes its place; a segment has
     to go out ahead of the first buffer. */
  gst_segment_init (&segment, GST_FORMAT_BYTES);
  gst_pad_push_event (self->srcpad, gst_event_new_segment (&segment));
  return GST_FLOW_OK;
}

static GstFlowReturn
push_bytes (GstTolvoEnc * self, const guint8 * data, gsize size)
{
  GstBuffer *buf;

  /* The encoder can take input without giving any bytes yet; no empty buffer is sent for that. */
  if (size == 0)
    return GST_FLOW_OK;
  /* Copied, because encode fills self->out again on its next turn while downstream may still hold
     the buffer. */
  buf = gst_buffer_new_memdup (data, size);
  GST_BUFFER_OFFSET (buf) = self->offset;
  GST_BUFFER_OFFSET_END (buf) = self->offset + size;
  self->offset += size;
  return gst_pad_push (self->srcpad, buf);
}

/* Feeds `in` to the encoder and pushes the image as it comes. */
static GstFlowReturn
encode (GstTolvoEnc * self, tolvo_in_buffer * in, int end)
{
  /* Each turn offers an empty output buffer and the rest of the input. The loop ends with the
     image, with the input used up, or on an error; a status such as a full output leads to another
     turn. */
  for (;;) {
    tolvo_out_buffer out = { self->out, OUT_BYTES, 0 };
    tolvo_status status;
    GstFlowReturn ret;

    status = tolvo_encoder_compress (self->encoder, &out, in, end);
    if (TOLVO_IS_ERROR (status)) {
      /* Only a length taken from upstream can be compared with what came, for instance 100000
         bytes of 176400 announced. Otherwise the plain status is posted. */
      if (status == TOLVO_ERROR_TRUNCATED && !self->rewrite_header) {
        tolvo_statistics stats;
        gchar *detail;

        tolvo_encoder_statistics (self->encoder, &stats);
        detail = g_strdup_printf ("the audio ended after %" G_GUINT64_FORMAT
            " of the %" G_GUINT64_FORMAT " bytes its source announced",
            stats.pcm_bytes, self->length);
        post_error (self, status, detail);
        g_free (detail);
      } else {
        post_error (self, status, "tolvo_encoder_compress");
      }
      return GST_FLOW_ERROR;
    }
    /* Pushed before the status is looked at, since the last bytes of the image can come together
       with TOLVO_END. A result such as flushing is returned as it is, without setting failed. */
    ret = push_bytes (self, self->out, out.pos);
    if (ret != GST_FLOW_OK)
      return ret;
    if (status == TOLVO_END) {
      self->done = TRUE;
      /* Input left after the end is audio beyond the announced length. The whole image has been
         pushed by now, yet the stream still fails instead of dropping samples silently. */
      if (in->pos < in->size) {
        self->failed = TRUE;
        GST_ELEMENT_ERROR (self, STREAM, ENCODE,
            ("The audio runs past the length its source announced"),
            ("%" G_GUINT64_FORMAT " bytes announced", self->length));
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_OK;
    }
    if (status == TOLVO_NEED_INPUT)
      return GST_FLOW_OK;
  }
}

/* Owns `buf` and releases it on each way out. */
static GstFlowReturn
gst_tolvo_enc_chain (GstPad * pad, GstObject * parent, GstBuffer * buf)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (parent);
  GstFlowReturn ret = GST_FLOW_OK;
  GstMapInfo map;
  tolvo_in_buffer in;

  (void) pad;
  /* The error was posted when it happened; it is only returned here. */
  if (self->failed) {
    gst_buffer_unref (buf);
    return GST_FLOW_ERROR;
  }
  if (!self->started)
    ret = start (self);
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (buf);
    return ret;
  }
  if (!gst_buffer_map (buf, &map, GST_MAP_READ)) {
    gst_buffer_unref (buf);
    GST_ELEMENT_ERROR (self, STREAM, FAILED, (NULL), ("cannot map a buffer"));
    return GST_FLOW_ERROR;
  }
  in.src = map.data;
  in.size = map.size;
  in.pos = 0;
  /* Reached when an earlier buffer ended exactly at the announced length. An empty buffer is
     harmless then and gets GST_FLOW_OK; one with data is too much audio. */
  if (self->done && map.size > 0) {
    self->failed = TRUE;
    GST_ELEMENT_ERROR (self, STREAM, ENCODE,
        ("The audio runs past the length its source announced"),
        ("%" G_GUINT64_FORMAT " bytes announced", self->length));
    ret = GST_FLOW_ERROR;
  } else if (!self->done) {
    ret = encode (self, &in, 0);
  }
  gst_buffer_unmap (buf, &map);
  gst_buffer_unref (buf);
  return ret;
}

/* At the end of the audio: the rest of the image, then its final header
 * over the first 24 bytes. */
static gboolean
finish (GstTolvoEnc * self)
{
  /* Gives the empty input a valid address to point to. */
  static const guint8 nothing = 0;
  tolvo_in_buffer in = { &nothing, 0, 0 };
  guint8 header[TOLVO_HEADER_BYTES];
  GstSegment segment;
  GstBuffer *buf;

  /* Without a single buffer the image has not begun yet, so it is begun here and ended at once. */
  if (!self->started && start (self) != GST_FLOW_OK)
    return FALSE;
  /* With a length from upstream, the image may have been completed by the last buffer; the encoder
     is then not called again. */
  if (!self->done && encode (self, &in, 1) != GST_FLOW_OK)
    return FALSE;
  /* A length known beforehand is already in the header that went out first. */
  if (!self->rewrite_header)
    return TRUE;
  /* Has to follow the end of encoding, when the PCM length is settled. */
  if (TOLVO_IS_ERROR (tolvo_encoder_header (self->encoder, header))) {
    post_error (self, TOLVO_ERROR_PARAMETER, "tolvo_encoder_header");
    return FALSE;
  }
  /* The new segment at byte 0 makes the sink seek back. Without it the header would be appended to
     the image instead of replacing its beginning. */
  gst_segment_init (&segment, GST_FORMAT_BYTES);
  gst_pad_push_event (self->srcpad, gst_event_new_segment (&segment));
  buf = gst_buffer_new_memdup (header, sizeof header);
  GST_BUFFER_OFFSET (buf) = 0;
  GST_BUFFER_OFFSET_END (buf) = sizeof header;
  if (gst_pad_push (self->srcpad, buf) != GST_FLOW_OK) {
    self->failed = TRUE;
    GST_ELEMENT_ERROR (self, RESOURCE, WRITE,
        ("Could not write the final .tvo header"), (NULL));
    return FALSE;
  }
  return TRUE;
}

static gboolean
gst_tolvo_enc_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (parent);

  switch (GST_EVENT_TYPE (event)) {
    /* The pad template allows one input format, so the event's caps are not read. The output caps
       are set here because they must precede the segment that start pushes. */
    case GST_EVENT_CAPS:{
      GstCaps *caps = gst_caps_new_empty_simple ("audio/x-tolvo");
      gboolean ok = gst_pad_set_caps (self->srcpad, caps);

      gst_caps_unref (caps);
      gst_event_unref (event);
      return ok;
    }
    case GST_EVENT_SEGMENT:
      /* The output is one image in bytes, from 0. */
      gst_event_unref (event);
      return TRUE;
    /* The next buffer runs start again and begins a new image at offset 0. */
    case GST_EVENT_FLUSH_STOP:
      self->started = FALSE;
      self->done = FALSE;
      self->failed = FALSE;
      self->offset = 0;
      return gst_pad_push_event (self->srcpad, event);
    /* After an earlier failure the event is still passed on, so that downstream ends. If finish
       itself fails, the event is dropped. */
    case GST_EVENT_EOS:
      if (!self->failed && !finish (self)) {
        gst_event_unref (event);
        return FALSE;
      }
      return gst_pad_push_event (self->srcpad, event);
    default:
      return gst_pad_event_default (pad, parent, event);
  }
}

/* Preparation comes before the parent's handler, which activates the pads and so lets data in;
   release comes after it. */
static GstStateChangeReturn
gst_tolvo_enc_change_state (GstElement * element, GstStateChange transition)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (element);
  GstStateChangeReturn ret;

  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    self->encoder = tolvo_encoder_create ();
    if (!self->encoder) {
      GST_ELEMENT_ERROR (self, RESOURCE, FAILED, (NULL),
          ("no memory for the encoder"));
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    self->started = FALSE;
    self->done = FALSE;
    self->failed = FALSE;
    self->offset = 0;
  }
  ret = GST_ELEMENT_CLASS (gst_tolvo_enc_parent_class)->change_state (element,
      transition);
  /* Streaming stopped on the way from PAUSED to READY, so nothing uses the encoder here. NULL
     keeps finalize from freeing it twice. */
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->encoder) {
    tolvo_encoder_free (self->encoder);
    self->encoder = NULL;
  }
  return ret;
}

static void
gst_tolvo_enc_set_property (GObject * object, guint id, const GValue * value,
    GParamSpec * pspec)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (object);

  /* Pairs with the copy in start, which runs on the streaming thread. Ranges are checked by
     GObject against the specs installed in class_init. */
  GST_OBJECT_LOCK (self);
  switch (id) {
    case PROP_ENCODER:
      self->settings.encoder = g_value_get_enum (value);
      break;
    case PROP_PREDICTOR:
      /* The library's predictors count from 1. */
      self->settings.predictor = g_value_get_enum (value) + 1;
      break;
    case PROP_K_HISTORY_SIZE:
      self->settings.k_history_size = g_value_get_uint (value);
      break;
    case PROP_FRAME_SIZE:
      self->settings.frame_size = g_value_get_uint (value);
      break;
    case PROP_STEREO:
      self->settings.stereo = g_value_get_boolean (value) ?
          TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_tolvo_enc_get_property (GObject * object, guint id, GValue * value,
    GParamSpec * pspec)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (object);

  GST_OBJECT_LOCK (self);
  switch (id) {
    case PROP_ENCODER:
      g_value_set_enum (value, self->settings.encoder);
      break;
    case PROP_PREDICTOR:
      /* Undoes the setter's shift: a stored 1 reads as 0, "order-0". */
      g_value_set_enum (value, self->settings.predictor - 1);
      break;
    case PROP_K_HISTORY_SIZE:
      g_value_set_uint (value, self->settings.k_history_size);
      break;
    case PROP_FRAME_SIZE:
      g_value_set_uint (value, self->settings.frame_size);
      break;
    case PROP_STEREO:
      g_value_set_boolean (value,
          self->settings.stereo == TOLVO_STEREO_MID_AVE);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_tolvo_enc_finalize (GObject * object)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (object);

  /* Still set only if the element goes away without the change from READY to NULL. */
  if (self->encoder)
    tolvo_encoder_free (self->encoder);
  g_free (self->out);
  G_OBJECT_CLASS (gst_tolvo_enc_parent_class)->finalize (object);
}

static void
gst_tolvo_enc_init (GstTolvoEnc * self)
{
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, gst_tolvo_enc_chain);
  gst_pad_set_event_function (self->sinkpad, gst_tolvo_enc_sink_event);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  /* The pad then answers caps queries with the caps already set, so downstream cannot ask for
     others. */
  gst_pad_use_fixed_caps (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);

  /* The same call supplies the defaults in class_init, so a new element matches what its
     properties advertise. */
  tolvo_default_settings (&self->settings);
  self->out = g_malloc (OUT_BYTES);
}

static void
gst_tolvo_enc_class_init (GstTolvoEncClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  /* The flag tells applications to set these in READY or below; it does not itself block a later
     change. */
  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
      GST_PARAM_MUTABLE_READY;
  tolvo_settings defaults;

  GST_DEBUG_CATEGORY_INIT (tolvoenc_debug, "tolvoenc", 0, "tolvo encoder");
  tolvo_default_settings (&defaults);
  object_class->set_property = gst_tolvo_enc_set_property;
  object_class->get_property = gst_tolvo_enc_get_property;
  object_class->finalize = gst_tolvo_enc_finalize;

  g_object_class_install_property (object_class, PROP_ENCODER,
      g_param_spec_enum ("encoder", "Encoder",
          "How the Rice parameter K follows the magnitudes (tolvo -en)",
          GST_TYPE_TOLVO_ENC_ENCODER, defaults.encoder, flags));
  g_object_class_install_property (object_class, PROP_PREDICTOR,
      g_param_spec_enum ("predictor", "Predictor",
          "The polynomial predictor (tolvo -pr)",
          GST_TYPE_TOLVO_ENC_PREDICTOR, defaults.predictor - 1, flags));
  g_object_class_install_property (object_class, PROP_K_HISTORY_SIZE,
      g_param_spec_uint ("k-history-size", "K history size",
          "The window of the dual-k-window encoder (tolvo -kh)", 1, 256,
          defaults.k_history_size, flags));
  /* Both channels count, so the least size, 64, is 32 samples of each. */
  g_object_class_install_property (object_class, PROP_FRAME_SIZE,
      g_param_spec_uint ("frame-size", "Frame size",
          "16-bit values per frame, both channels counted; odd sizes are "
          "made even (tolvo -fr)", 64, G_MAXINT32, defaults.frame_size,
          flags));
  g_object_class_install_property (object_class, PROP_STEREO,
      g_param_spec_boolean ("stereo", "Stereo",
          "Code the difference and average of the channels instead of left "
          "and right (false: tolvo -ns)",
          defaults.stereo == TOLVO_STEREO_MID_AVE, flags));

  element_class->change_state = gst_tolvo_enc_change_state;
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Tolvo encoder",
      "Codec/Encoder/Audio",
      "Encodes 16-bit stereo 44100 Hz PCM as .tvo lossless audio",
      "The tolvo developers");
  gst_type_mark_as_plugin_api (GST_TYPE_TOLVO_ENC_ENCODER, 0);
  gst_type_mark_as_plugin_api (GST_TYPE_TOLVO_ENC_PREDICTOR, 0);
}
