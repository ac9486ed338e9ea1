/* tolvoenc: encodes 16-bit stereo 44100 Hz PCM into a .tvo stream with the
 * library's streaming encoder, on GstAudioEncoder.
 *
 * The header stores the PCM data length ahead of the stream. On a sink that
 * can seek (a file), the length is left open and the header written again
 * at the end through a new BYTES segment, as flacenc does; the result is
 * byte for byte the image a known length gives. On a sink that cannot seek
 * (a pipe), the length must come from upstream's duration beforehand, and
 * audio that ends early or runs past it is an error. */
#include "gsttolvo.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC (tolvoenc_debug);
#define GST_CAT_DEFAULT tolvoenc_debug

#define OUT_BYTES 32768

enum
{
  PROP_0,
  PROP_ENCODER,
  PROP_PREDICTOR,
  PROP_K_HISTORY_SIZE,
  PROP_FRAME_SIZE,
  PROP_STEREO,
  PROP_THREADS,
  N_PROPS
};

static GParamSpec *params[N_PROPS];

struct _GstTolvoEnc
{
  GstAudioEncoder parent;

  GValue props[N_PROPS];        /* under the object lock */

  tolvo_encoder *encoder;
  gboolean started;
  gboolean done;                /* the image is complete */
  gboolean failed;
  gboolean rewrite_header;      /* begun with an unknown length */
  guint64 length;               /* the length begun with, when known */
  guint8 out[OUT_BYTES];
};

G_DEFINE_TYPE (GstTolvoEnc, gst_tolvo_enc, GST_TYPE_AUDIO_ENCODER)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (TOLVO_PCM_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (TOLVO_STREAM_CAPS));

/* The values are the program's: -en 1 to 3, -pr 0 to 5. */
static const GEnumValue encoder_values[] = {
  {TOLVO_ENCODER_SINGLE_K, "One K for both channels", "single-k"},
  {TOLVO_ENCODER_DUAL_K, "One K per channel", "dual-k"},
  {TOLVO_ENCODER_DUAL_K_WINDOW,
      "One K per channel, the mean over a window of estimates",
      "dual-k-window"},
  {0, NULL, NULL}
};

static const GEnumValue predictor_values[] = {
  {0, "Order 0", "order-0"},
  {1, "Order 1", "order-1"},
  {2, "Order 2", "order-2"},
  {3, "Order 3", "order-3"},
  {4, "The order that predicted the last value best", "per-value"},
  {5, "The best order of each frame, chosen ahead", "per-frame"},
  {0, NULL, NULL}
};

static void
runs_past (GstTolvoEnc * self)
{
  GST_ELEMENT_ERROR (self, STREAM, ENCODE,
      ("The audio runs past the length its source announced"),
      ("%" G_GUINT64_FORMAT " bytes announced", self->length));
}

/* The PCM length upstream announces, in bytes; FALSE when it cannot tell. */
static gboolean
upstream_length (GstTolvoEnc * self, guint64 * bytes)
{
  static const GstFormat formats[] = { GST_FORMAT_BYTES, GST_FORMAT_DEFAULT,
    GST_FORMAT_TIME
  };
  GstPad *pad = GST_AUDIO_ENCODER_SINK_PAD (self);
  gint64 value;
  guint i;

  for (i = 0; i < G_N_ELEMENTS (formats); i++) {
    if (!gst_pad_peer_query_duration (pad, formats[i], &value) || value < 0)
      continue;
    if (formats[i] == GST_FORMAT_TIME)
      value = gst_util_uint64_scale_int_round (value, TOLVO_RATE, GST_SECOND);
    *bytes = formats[i] == GST_FORMAT_BYTES ? (guint64) value :
        (guint64) value * TOLVO_FRAME_BYTES;
    return TRUE;
  }
  return FALSE;
}

/* Begins the image at the first audio, once downstream is linked and
 * upstream knows what it has. */
static GstFlowReturn
start (GstTolvoEnc * self)
{
  const GValue *props = self->props;
  tolvo_settings settings;
  tolvo_status status;
  guint64 length = TOLVO_UNKNOWN_LENGTH;
  guint threads;

  GST_OBJECT_LOCK (self);
  settings.encoder = g_value_get_enum (&props[PROP_ENCODER]);
  /* The library's predictors count from 1. */
  settings.predictor = g_value_get_enum (&props[PROP_PREDICTOR]) + 1;
  settings.k_history_size = g_value_get_uint (&props[PROP_K_HISTORY_SIZE]);
  settings.frame_size = g_value_get_uint (&props[PROP_FRAME_SIZE]);
  settings.stereo = g_value_get_boolean (&props[PROP_STEREO]) ?
      TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
  threads = g_value_get_uint (&props[PROP_THREADS]);
  GST_OBJECT_UNLOCK (self);

  self->rewrite_header =
      gst_tolvo_peer_seeks_bytes (GST_AUDIO_ENCODER_SRC_PAD (self));
  if (!self->rewrite_header) {
    if (!upstream_length (self, &length)) {
      GST_ELEMENT_ERROR (self, STREAM, ENCODE,
          ("The length of the audio is not known and the output cannot seek"),
          ("A .tvo header holds the length of the PCM data ahead of the "
              "stream: give tolvoenc a sink that can seek (a file) or a "
              "source that knows its duration (a WAV file)."));
      return GST_FLOW_ERROR;
    }
    if (length > G_MAXUINT32) {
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
  status = tolvo_encoder_begin (self->encoder, &settings, length,
      gst_tolvo_begin_flags (threads));
  if (TOLVO_IS_ERROR (status)) {
    GST_TOLVO_ERROR (self, ENCODE, status, "tolvo_encoder_begin");
    return GST_FLOW_ERROR;
  }
  self->started = TRUE;
  return GST_FLOW_OK;
}

static void
post_compress_error (GstTolvoEnc * self, tolvo_status status)
{
  tolvo_statistics stats;

  if (status == TOLVO_ERROR_TRUNCATED && !self->rewrite_header) {
    tolvo_encoder_statistics (self->encoder, &stats);
    GST_TOLVO_ERROR (self, ENCODE, status, "the audio ended after %"
        G_GUINT64_FORMAT " of the %" G_GUINT64_FORMAT " bytes its source "
        "announced", stats.pcm_bytes, self->length);
  } else {
    GST_TOLVO_ERROR (self, ENCODE, status, "tolvo_encoder_compress");
  }
}

/* Feeds `in` to the encoder and gives out the image it codes, as a piece
 * that stands for the audio taken since the last. Handed over only once
 * the library is done with `in`: finishing a frame releases the input the
 * base class holds, which `in` may point into. */
static GstFlowReturn
encode (GstTolvoEnc * self, tolvo_in_buffer * in, int end)
{
  GstBuffer *image = NULL;
  GstFlowReturn ret = GST_FLOW_OK;
  tolvo_status status;

  do {
    tolvo_out_buffer out = { self->out, OUT_BYTES, 0 };

    status = tolvo_encoder_compress (self->encoder, &out, in, end);
    if (TOLVO_IS_ERROR (status)) {
      gst_clear_buffer (&image);
      post_compress_error (self, status);
      return GST_FLOW_ERROR;
    }
    if (out.pos > 0) {
      GstBuffer *piece = gst_buffer_new_memdup (self->out, out.pos);

      image = image ? gst_buffer_append (image, piece) : piece;
    }
  } while (status == TOLVO_NEED_OUTPUT);
  if (image)
    ret = gst_audio_encoder_finish_frame (GST_AUDIO_ENCODER (self), image, -1);
  if (ret == GST_FLOW_OK && status == TOLVO_END) {
    self->done = TRUE;
    if (in->pos < in->size) {
      runs_past (self);
      return GST_FLOW_ERROR;
    }
  }
  return ret;
}

static GstFlowReturn
gst_tolvo_enc_handle_frame (GstAudioEncoder * enc, GstBuffer * buf)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (enc);
  GstFlowReturn ret = GST_FLOW_OK;
  GstMapInfo map;
  tolvo_in_buffer in;

  /* The end of the audio is coded at EOS, also when none came at all. */
  if (!buf)
    return GST_FLOW_OK;
  if (self->failed)
    return GST_FLOW_ERROR;
  if (!self->started && (ret = start (self)) != GST_FLOW_OK) {
    self->failed = TRUE;
    return ret;
  }
  if (!gst_tolvo_map_input (self, buf, &map, &in))
    return GST_FLOW_ERROR;
  if (!self->done) {
    ret = encode (self, &in, 0);
  } else if (map.size > 0) {
    runs_past (self);
    ret = GST_FLOW_ERROR;
  }
  gst_buffer_unmap (buf, &map);
  /* An error was posted: the rest of the audio is refused. */
  self->failed = ret == GST_FLOW_ERROR;
  return ret;
}

/* At the end of the audio: the rest of the image, then its final header
 * over the first 24 bytes. */
static gboolean
finish (GstTolvoEnc * self)
{
  static const guint8 nothing = 0;
  tolvo_in_buffer in = { &nothing, 0, 0 };
  guint8 header[TOLVO_HEADER_BYTES];
  GstPad *srcpad = GST_AUDIO_ENCODER_SRC_PAD (self);
  GstSegment segment;
  GstBuffer *buf;
  tolvo_status status;

  if (!self->started && start (self) != GST_FLOW_OK)
    return FALSE;
  if (!self->done && encode (self, &in, 1) != GST_FLOW_OK)
    return FALSE;
  if (!self->rewrite_header)
    return TRUE;
  status = tolvo_encoder_header (self->encoder, header);
  if (TOLVO_IS_ERROR (status)) {
    GST_TOLVO_ERROR (self, ENCODE, status, "tolvo_encoder_header");
    return FALSE;
  }
  gst_segment_init (&segment, GST_FORMAT_BYTES);
  gst_pad_push_event (srcpad, gst_event_new_segment (&segment));
  buf = gst_buffer_new_memdup (header, sizeof header);
  GST_BUFFER_OFFSET (buf) = 0;
  GST_BUFFER_OFFSET_END (buf) = sizeof header;
  if (gst_pad_push (srcpad, buf) != GST_FLOW_OK) {
    GST_ELEMENT_ERROR (self, RESOURCE, WRITE,
        ("Could not write the final .tvo header"), (NULL));
    return FALSE;
  }
  return TRUE;
}

/* A new image after a flush. After an error, EOS goes no further: the
 * error ends the stream. */
static gboolean
gst_tolvo_enc_sink_event (GstAudioEncoder * enc, GstEvent * event)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (enc);

  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP) {
    self->started = self->done = self->failed = FALSE;
  } else if (GST_EVENT_TYPE (event) == GST_EVENT_EOS && !self->failed
      && !finish (self)) {
    gst_event_unref (event);
    return FALSE;
  }
  return GST_AUDIO_ENCODER_CLASS (gst_tolvo_enc_parent_class)->sink_event (enc,
      event);
}

/* The sink template admits the one format; the latency is a frame, which
 * the library holds before coding it. */
static gboolean
gst_tolvo_enc_set_format (GstAudioEncoder * enc, GstAudioInfo * info)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (enc);
  GstCaps *caps = gst_caps_new_empty_simple (TOLVO_STREAM_CAPS);
  GstClockTime latency;
  gboolean ok;

  (void) info;
  GST_OBJECT_LOCK (self);
  latency = gst_tolvo_frames_to_time (g_value_get_uint (&self->props
          [PROP_FRAME_SIZE]) / 2);
  GST_OBJECT_UNLOCK (self);
  gst_audio_encoder_set_latency (enc, latency, latency);
  ok = gst_audio_encoder_set_output_format (enc, caps);
  gst_caps_unref (caps);
  return ok;
}

static gboolean
gst_tolvo_enc_start (GstAudioEncoder * enc)
{
  GstTolvoEnc *self = GST_TOLVO_ENC (enc);

  self->started = self->done = self->failed = FALSE;
  self->encoder = tolvo_encoder_create ();
  return gst_tolvo_created (self, self->encoder);
}

static gboolean
gst_tolvo_enc_stop (GstAudioEncoder * enc)
{
  g_clear_pointer (&GST_TOLVO_ENC (enc)->encoder, tolvo_encoder_free);
  return TRUE;
}

static void
gst_tolvo_enc_set_property (GObject * object, guint id, const GValue * value,
    GParamSpec * pspec)
{
  if (id == PROP_0 || id >= N_PROPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK (object);
  g_value_copy (value, &GST_TOLVO_ENC (object)->props[id]);
  GST_OBJECT_UNLOCK (object);
}

static void
gst_tolvo_enc_get_property (GObject * object, guint id, GValue * value,
    GParamSpec * pspec)
{
  if (id == PROP_0 || id >= N_PROPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK (object);
  g_value_copy (&GST_TOLVO_ENC (object)->props[id], value);
  GST_OBJECT_UNLOCK (object);
}

static void
gst_tolvo_enc_init (GstTolvoEnc * self)
{
  guint i;

  for (i = PROP_0 + 1; i < N_PROPS; i++) {
    g_value_init (&self->props[i], G_PARAM_SPEC_VALUE_TYPE (params[i]));
    g_param_value_set_default (params[i], &self->props[i]);
  }
}

static void
gst_tolvo_enc_class_init (GstTolvoEncClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioEncoderClass *enc_class = GST_AUDIO_ENCODER_CLASS (klass);
  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
      GST_PARAM_MUTABLE_READY;
  GType encoder_type = g_enum_register_static ("GstTolvoEncEncoder",
      encoder_values);
  GType predictor_type = g_enum_register_static ("GstTolvoEncPredictor",
      predictor_values);
  tolvo_settings defaults;

  GST_DEBUG_CATEGORY_INIT (tolvoenc_debug, "tolvoenc", 0, "tolvo encoder");
  tolvo_default_settings (&defaults);
  object_class->set_property = gst_tolvo_enc_set_property;
  object_class->get_property = gst_tolvo_enc_get_property;
  params[PROP_ENCODER] = g_param_spec_enum ("encoder", "Encoder",
      "How the Rice parameter K follows the magnitudes (tolvo -en)",
      encoder_type, defaults.encoder, flags);
  params[PROP_PREDICTOR] = g_param_spec_enum ("predictor", "Predictor",
      "The polynomial predictor (tolvo -pr)", predictor_type,
      defaults.predictor - 1, flags);
  params[PROP_K_HISTORY_SIZE] = g_param_spec_uint ("k-history-size",
      "K history size", "The window of the dual-k-window encoder (tolvo -kh)",
      1, 256, defaults.k_history_size, flags);
  params[PROP_FRAME_SIZE] = g_param_spec_uint ("frame-size", "Frame size",
      "16-bit values per frame, both channels counted; odd sizes are made "
      "even (tolvo -fr)", 64, G_MAXINT32, defaults.frame_size, flags);
  params[PROP_STEREO] = g_param_spec_boolean ("stereo", "Stereo",
      "Code the difference and average of the channels instead of left and "
      "right (false: tolvo -ns)", defaults.stereo == TOLVO_STEREO_MID_AVE,
      flags);
  params[PROP_THREADS] = gst_tolvo_threads_param ();
  g_object_class_install_properties (object_class, N_PROPS, params);

  enc_class->start = gst_tolvo_enc_start;
  enc_class->stop = gst_tolvo_enc_stop;
  enc_class->set_format = gst_tolvo_enc_set_format;
  enc_class->handle_frame = gst_tolvo_enc_handle_frame;
  enc_class->sink_event = gst_tolvo_enc_sink_event;

  gst_tolvo_describe_class (element_class, &sink_template, &src_template,
      "Tolvo encoder", "Codec/Encoder/Audio",
      "Encodes 16-bit stereo 44100 Hz PCM as .tvo lossless audio");
  gst_type_mark_as_plugin_api (encoder_type, 0);
  gst_type_mark_as_plugin_api (predictor_type, 0);
}
