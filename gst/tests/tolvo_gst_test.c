/* The plugin in real pipelines, checked against the tolvo program: what
 * decodebin and playbin deliver, seeks, and damaged files.
 *
 * Each recording of the audio folder is compressed by the program and
 * extracted again by it; the PCM data of that WAV file is the reference. */
#include <glib/gstdio.h>
#include <gst/check/gstcheck.h>
#include <string.h>
#include <tolvo/tolvo.h>
#include <unistd.h>

/* The program's WAV output is taken to have exactly this much header, so the PCM data starts at
   byte 44. A longer header would shift every comparison. */
#define WAV_HEADER_BYTES 44
#define RATE 44100
/* In nanoseconds, and it applies to each wait for a message, not to a whole test. */
#define TIMEOUT (60 * GST_SECOND)

/* The reference PCM comes from extracting the .tvo file again, not from the source WAV, so the
   tests hold the plugin to what the program does with the same stream. */
typedef struct
{
  gchar *name;
  gchar *tvo;                   /* written by the program */
  GBytes *pcm;                  /* what the program restores */
} Fixture;

static gchar *work_dir;
static GPtrArray *fixtures;     /* of Fixture*: the recordings, then synthetic ones */
/* Counted before the synthetic file is appended, so fixtures->len minus this gives the number of
   synthetic ones. */
static guint recordings;        /* how many of them are recordings */

/* ---- the program -------------------------------------------------------- */

/* Runs tolvo with the arguments; TRUE when it exits with status 0. */
static gboolean
run_program (const gchar * first, ...)
{
  /* The array has no free function: it borrows the argument strings, and freeing it releases only
     the pointer table. */
  GPtrArray *argv = g_ptr_array_new ();
  const gchar *arg;
  gint status = -1;
  GError *error = NULL;
  va_list args;

  g_ptr_array_add (argv, (gpointer) TOLVO_PROGRAM);
  va_start (args, first);
  /* The argument list must end with NULL, since that is the only thing that stops this loop. */
  for (arg = first; arg; arg = va_arg (args, const gchar *))
    g_ptr_array_add (argv, (gpointer) arg);
  va_end (args);
  g_ptr_array_add (argv, NULL);
  /* A program that cannot be started at all aborts the run. Otherwise it would look like a
     refusal, and the tests of damaged files would take it for an expected result. */
  if (!g_spawn_sync (NULL, (gchar **) argv->pdata, NULL,
          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL,
          NULL, NULL, &status, &error))
    g_error ("cannot run %s: %s", TOLVO_PROGRAM, error->message);
  g_ptr_array_free (argv, TRUE);
  /* A non-zero exit status and death by a signal both give FALSE here. */
  return g_spawn_check_wait_status (status, NULL);
}

/* The PCM data the program restores from a .tvo file, or NULL when it
 * refuses the file. */
static GBytes *
program_restores (const gchar * tvo)
{
  /* The extraction works on a copy in a folder of its own, because the WAV file appears beside the
     .tvo file under the same base name. Done in place, it would land on the source WAV in
     work_dir, which test_not_tvo still reads. */
  gchar *dir = g_build_filename (work_dir, "extract", NULL);
  gchar *copy = g_build_filename (dir, "x.tvo", NULL);
  gchar *wav = g_build_filename (dir, "x.wav", NULL);
  gchar *contents = NULL;
  gsize size = 0;
  GBytes *pcm = NULL;

  g_mkdir_with_parents (dir, 0755);
  g_assert_true (g_file_get_contents (tvo, &contents, &size, NULL));
  g_assert_true (g_file_set_contents (copy, contents, size, NULL));
  g_free (contents);
  /* A WAV left over from an earlier call must go first, so that the file read below can only be
     the work of this run. */
  g_unlink (wav);
  if (run_program ("-x", copy, NULL)) {
    g_assert_true (g_file_get_contents (wav, &contents, &size, NULL));
    g_assert_cmpuint (size, >=, WAV_HEADER_BYTES);
    /* A file with a header and no samples gives an empty GBytes, not NULL. Callers rely on that
       difference, as NULL stands for a refusal. */
    pcm = g_bytes_new (contents + WAV_HEADER_BYTES, size - WAV_HEADER_BYTES);
    g_free (contents);
  }
  g_unlink (wav);
  g_unlink (copy);
  g_free (wav);
  g_free (copy);
  g_free (dir);
  return pcm;
}

/* Writes the WAV into work_dir, has the program compress it there and extracts the result for the
   reference. Working on a copy keeps the audio folder free of output. The contents are only read,
   so the caller still frees them. A file that the program cannot handle here ends the whole run,
   since no test could use it. */
static void
add_fixture (const gchar * name, const gchar * wav_contents, gsize size)
{
  Fixture *f = g_new0 (Fixture, 1);
  gchar *wav = g_strdup_printf ("%s/%s.wav", work_dir, name);

  g_assert_true (g_file_set_contents (wav, wav_contents, size, NULL));
  g_assert_true (run_program (wav, NULL));
  f->name = g_strdup (name);
  f->tvo = g_strdup_printf ("%s/%s.tvo", work_dir, name);
  f->pcm = program_restores (f->tvo);
  g_assert_nonnull (f->pcm);
  g_ptr_array_add (fixtures, f);
  g_free (wav);
}

/* A canonical WAV file of `bytes` bytes of noise-like PCM data. */
static gchar *
synthetic_wav (gsize bytes, gsize * size)
{
  gchar *wav = g_malloc (WAV_HEADER_BYTES + bytes);
  guint32 x = 12345;
  gsize i;

  memcpy (wav, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0"
      "\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\0\0\0\0", WAV_HEADER_BYTES);
  /* The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data. For 4006
     data bytes it is 4042, and the field at offset 40 holds 4006. */
  GST_WRITE_UINT32_LE (wav + 4, 36 + bytes);
  GST_WRITE_UINT32_LE (wav + 40, bytes);
  for (i = 0; i < bytes; i++) {
    /* A slow wave with a little noise, so that it compresses. */
    x = x * 1103515245u + 12345u;
    /* Odd offsets are the high bytes of the little-endian samples. They rise by one every 64 bytes
       (16 frames) and start again after 1024: byte 129 gets 129 / 64 = 2. Even offsets, the low
       bytes, take the top four bits of x, so 0 to 15. */
    wav[WAV_HEADER_BYTES + i] = (i % 2) ? (gchar) ((i / 64) % 16) :
        (gchar) (x >> 28);
  }
  *size = WAV_HEADER_BYTES + bytes;
  return wav;
}

/* The folder of recordings: TOLVO_AUDIO_DIR in the environment, or the
 * one the build names. */
static const gchar *
audio_dir (void)
{
  const gchar *dir = g_getenv ("TOLVO_AUDIO_DIR");

  return dir ? dir : TOLVO_AUDIO_DIR;
}

/* Must run before any test, as it sets work_dir, fixtures and recordings, which the tests share
   and only read. Without the audio folder the synthetic file still gets made, so the list is never
   empty. */
static void
make_fixtures (void)
{
  GDir *dir = g_dir_open (audio_dir (), 0, NULL);
  GPtrArray *names = g_ptr_array_new_with_free_func (g_free);
  const gchar *entry;
  gchar *wav;
  gsize size;
  guint i;

  work_dir = g_dir_make_tmp ("tolvo-gst-XXXXXX", NULL);
  g_assert_nonnull (work_dir);
  fixtures = g_ptr_array_new ();
  if (dir) {
    while ((entry = g_dir_read_name (dir)))
      if (g_str_has_suffix (entry, ".wav"))
        g_ptr_array_add (names, g_strndup (entry, strlen (entry) - 4));
    g_dir_close (dir);
    g_ptr_array_sort (names, (GCompareFunc) g_strcmp0);
  } else {
    g_print ("recordings skipped: %s is absent\n", audio_dir ());
  }
  for (i = 0; i < names->len; i++) {
    gchar *path = g_strdup_printf ("%s/%s.wav", audio_dir (),
        (gchar *) g_ptr_array_index (names, i));
    gchar *contents;

    /* A recording that is listed but cannot be read stops the run instead of being left out
       silently. */
    g_assert_true (g_file_get_contents (path, &contents, &size, NULL));
    add_fixture (g_ptr_array_index (names, i), contents, size);
    g_free (contents);
    g_free (path);
  }
  recordings = fixtures->len;
  /* 1001 pairs and one more left sample: a last pair the data only partly
   * covers. */
  wav = synthetic_wav (1001 * 4 + 2, &size);
  add_fixture ("synthetic_partial_pair", wav, size);
  g_free (wav);
  g_ptr_array_free (names, TRUE);
}

static Fixture *
fixture (guint i)
{
  return g_ptr_array_index (fixtures, i);
}

/* A recording, or without them the synthetic file. */
static Fixture *
music (void)
{
  /* Index 0 is always valid, because make_fixtures appends the synthetic file whatever the audio
     folder holds. */
  return fixture (0);
}

/* The reference completed to whole frames, as the decoder plays it. */
static GByteArray *
reference_frames (Fixture * f)
{
  gsize size;
  const guint8 *data = g_bytes_get_data (f->pcm, &size);
  GByteArray *frames = g_byte_array_new ();

  g_byte_array_append (frames, data, size);
  while (frames->len % 4) {
    guint8 zero = 0;
    g_byte_array_append (frames, &zero, 1);
  }
  return frames;
}

/* ---- pipelines ------------------------------------------------------------- */

typedef struct
{
  GMutex lock;
  GByteArray *data;
  GstClockTime first_pts;
  GstClockTime last_pts;
  GstClockTime end_time;        /* pts + duration of the last buffer */
  guint buffers;
} Capture;

static void
capture_init (Capture * c)
{
  g_mutex_init (&c->lock);
  c->data = g_byte_array_new ();
  c->first_pts = GST_CLOCK_TIME_NONE;
  c->end_time = GST_CLOCK_TIME_NONE;
  c->buffers = 0;
}

/* Forgets what was captured so that a seek is judged only on what follows it. Call it when the
   pipeline is paused and prerolled, since buffers that are still flowing would be mixed in. */
static void
capture_reset (Capture * c)
{
  g_mutex_lock (&c->lock);
  g_byte_array_set_size (c->data, 0);
  c->first_pts = GST_CLOCK_TIME_NONE;
  c->end_time = GST_CLOCK_TIME_NONE;
  c->buffers = 0;
  g_mutex_unlock (&c->lock);
}

/* Call it only when the pipeline can no longer deliver buffers, as the callback holds a bare
   pointer to the capture. */
static void
capture_clear (Capture * c)
{
  g_byte_array_unref (c->data);
  g_mutex_clear (&c->lock);
}

static void
on_handoff (GstElement * sink, GstBuffer * buf, GstPad * pad, gpointer user)
{
  Capture *c = user;
  GstMapInfo map;

  (void) sink;
  (void) pad;
  g_assert_true (gst_buffer_map (buf, &map, GST_MAP_READ));
  g_mutex_lock (&c->lock);
  if (c->buffers++ == 0)
    c->first_pts = GST_BUFFER_PTS (buf);
  c->last_pts = GST_BUFFER_PTS (buf);
  c->end_time = GST_BUFFER_PTS (buf) + GST_BUFFER_DURATION (buf);
  g_byte_array_append (c->data, map.data, map.size);
  g_mutex_unlock (&c->lock);
  gst_buffer_unmap (buf, &map);
}

static GstElement *
capture_sink (Capture * c)
{
  GstElement *sink = gst_element_factory_make ("fakesink", "sink");

  g_assert_nonnull (sink);
  /* Without sync=FALSE the sink would pace buffers by the clock and a recording would take its
     real playing time. The handoff signal is off by default and has to be enabled. */
  g_object_set (sink, "sync", FALSE, "signal-handoffs", TRUE, NULL);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), c);
  return sink;
}

/* A pipeline from a description with the capturing fakesink named "sink". */
static GstElement *
launch (const gchar * description, Capture * c)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  GstElement *sink;

  /* gst_parse_launch can return a usable pipeline and still set an error, so only a NULL result is
     fatal here. */
  if (!pipeline)
    g_error ("cannot build \"%s\": %s", description, error->message);
  /* The lookup returns a reference of its own, which is dropped below; the pipeline keeps the sink
     alive. */
  sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_assert_nonnull (sink);
  g_object_set (sink, "sync", FALSE, "signal-handoffs", TRUE, NULL);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), c);
  gst_object_unref (sink);
  return pipeline;
}

/* Waits for one of the message types; a timeout is a hang and fails. */
static GstMessage *
wait_for (GstElement * pipeline, GstMessageType types)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  /* Messages of other types that arrive before the match are popped and discarded. A caller that
     wants to see errors must therefore include GST_MESSAGE_ERROR in the types. */
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, TIMEOUT, types);

  gst_object_unref (bus);
  fail_unless (msg != NULL, "no message within the timeout: the pipeline hangs");
  return msg;
}

/* Plays a pipeline to its end; the ERROR message or NULL at EOS. */
static GstMessage *
play (GstElement * pipeline)
{
  GstMessage *msg;

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  msg = wait_for (pipeline, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  /* Going to NULL stops the streaming threads before the function returns, so callers can read the
     captured data without the lock. The message was already popped and stays valid; when it is an
     error, the caller has to unref it. */
  gst_element_set_state (pipeline, GST_STATE_NULL);
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
    gst_message_unref (msg);
    return NULL;
  }
  return msg;
}

static void
assert_played (GstElement * pipeline)
{
  GstMessage *msg = play (pipeline);

  if (msg) {
    GError *error;
    gchar *debug;

    gst_message_parse_error (msg, &error, &debug);
    fail ("error: %s (%s)", error->message, debug);
  }
}

static void
assert_same_bytes (GByteArray * got, const guint8 * want, gsize want_size,
    const gchar * what)
{
  gsize i;

  /* The common part is compared before the lengths, so wrong samples are reported with the offset
     of the first difference and not merely as a wrong length. */
  for (i = 0; i < MIN (got->len, want_size); i++)
    if (got->data[i] != want[i])
      fail ("%s: byte %" G_GSIZE_FORMAT " differs (of %" G_GSIZE_FORMAT ")",
          what, i, want_size);
  fail_unless (got->len == want_size, "%s: %u bytes instead of %"
      G_GSIZE_FORMAT, what, got->len, want_size);
}

/* A frame's time as the audio base classes give it: rounded to the
 * nanosecond (GST_FRAMES_TO_CLOCK_TIME). */
static guint64
frames_to_time (guint64 frames)
{
  return gst_util_uint64_scale_round (frames, GST_SECOND, RATE);
}

/* ---- tests ------------------------------------------------------------------- */

/* decodebin finds the type and plugs tolvodec by itself; the PCM is what
 * the program restores, whatever sizes filesrc reads in, and so is the
 * PCM of the library's two threads. */
GST_START_TEST (test_decodebin_gives_program_pcm)
{
  static const guint blocksizes[] = { 1, 3, 4096, 1 << 20 };
  static const gchar *const decoders[] = { "decodebin", "tolvodec threads=2" };
  guint i, b;

  for (i = 0; i < fixtures->len; i++) {
    Fixture *f = fixture (i);
    GByteArray *want = reference_frames (f);

    for (b = 0; b < G_N_ELEMENTS (blocksizes) * G_N_ELEMENTS (decoders); b++) {
      guint blocksize = blocksizes[b / G_N_ELEMENTS (decoders)];
      const gchar *decoder = decoders[b % G_N_ELEMENTS (decoders)];
      Capture c;
      gchar *description, *what;
      GstElement *pipeline;

      /* Byte by byte only for the short ones: a buffer a byte is slow. */
      if (blocksize < 4096 && g_bytes_get_size (f->pcm) > 600000)
        continue;
      capture_init (&c);
      description = g_strdup_printf ("filesrc location=\"%s\" blocksize=%u ! "
          "%s ! fakesink name=sink", f->tvo, blocksize, decoder);
      pipeline = launch (description, &c);
      assert_played (pipeline);
      what = g_strdup_printf ("%s, blocksize %u, %s", f->name, blocksize,
          decoder);
      assert_same_bytes (c.data, want->data, want->len, what);
      g_free (what);
      g_free (description);
      gst_object_unref (pipeline);
      capture_clear (&c);
    }
    g_byte_array_unref (want);
  }
}

GST_END_TEST

/* playbin with a fake audio sink reaches the end with every sample, and
 * its duration is the header's length. */
GST_START_TEST (test_playbin_plays_every_sample)
{
  guint i;

  for (i = 0; i < fixtures->len; i++) {
    Fixture *f = fixture (i);
    /* Rounds up to whole frames, as reference_frames does: (4006 + 3) / 4 = 1002. */
    guint64 frames = (g_bytes_get_size (f->pcm) + 3) / 4;
    GstElement *playbin = gst_element_factory_make ("playbin", NULL);
    gchar *uri = gst_filename_to_uri (f->tvo, NULL);
    gint64 duration = -1;
    GstMessage *msg;
    Capture c;

    g_assert_nonnull (playbin);
    capture_init (&c);
    g_object_set (playbin, "uri", uri, "audio-sink", capture_sink (&c), NULL);
    gst_element_set_state (playbin, GST_STATE_PAUSED);
    /* The duration can be queried reliably only after preroll, when the stream's header has been
       parsed. */
    msg = wait_for (playbin, GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR);
    fail_unless (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ASYNC_DONE,
        "%s: playbin did not preroll", f->name);
    gst_message_unref (msg);
    fail_unless (gst_element_query_duration (playbin, GST_FORMAT_TIME,
            &duration), "%s: no duration", f->name);
    fail_unless_equals_uint64 (duration, frames_to_time (frames));
    /* Continues from PAUSED. The sink signals handoff when it renders a buffer, not when it
       prerolls, so the first buffer is captured here too and no reset is needed. */
    assert_played (playbin);
    fail_unless_equals_uint64 (c.data->len / 4, frames);
    /* Without frames there may be no buffer at all, and end_time would still be
       GST_CLOCK_TIME_NONE. */
    if (frames > 0)
      fail_unless_equals_uint64 (c.end_time, frames_to_time (frames));
    gst_object_unref (playbin);
    capture_clear (&c);
    g_free (uri);
  }
}

GST_END_TEST

/* Seeks to a frame's time (and, with a stop, to another) give the samples
 * from that frame on, time-stamped with that frame's time. */
GST_START_TEST (test_seek_gives_samples_from_there)
{
  /* A den of 0 marks the last frame, which no fraction gives. With 1002 frames, "a third" starts
     at 334, and "a quarter to the middle" runs from 250 up to but not including 501. "The end"
     starts at 1002 and expects EOS with no samples. */
  static const struct
  {
    const char *name;
    guint num, den;             /* start frame: frames * num / den */
    guint stop_num;             /* stop frame: frames * stop_num / den, 0 none */
  } seeks[] = {
    {"middle", 1, 2, 0},
    {"a third", 1, 3, 0},
    {"back to the start", 0, 1, 0},
    {"a quarter to the middle", 1, 4, 2},
    {"the last frame", 0, 0, 0},
    {"the end", 1, 1, 0},
  };
  Fixture *f = music ();
  GByteArray *want = reference_frames (f);
  guint64 frames = want->len / 4;
  gchar *description = g_strdup_printf ("filesrc location=\"%s\" ! "
      "decodebin ! fakesink name=sink", f->tvo);
  Capture c;
  GstElement *pipeline;
  GstMessage *msg;
  guint i;

  capture_init (&c);
  pipeline = launch (description, &c);
  gst_element_set_state (pipeline, GST_STATE_PAUSED);
  /* This message has to be consumed before the first seek; otherwise the wait after the seek would
     take it for the seek's own. */
  gst_message_unref (wait_for (pipeline, GST_MESSAGE_ASYNC_DONE));
  for (i = 0; i < G_N_ELEMENTS (seeks); i++) {
    guint64 start = seeks[i].den ? frames * seeks[i].num / seeks[i].den :
        frames - 1;
    guint64 stop = seeks[i].stop_num ?
        frames * seeks[i].stop_num / seeks[i].den : frames;
    gchar *what = g_strdup_printf ("seek to %s", seeks[i].name);

    /* The flush drops data still queued from the old position and revives the pipeline after the
       previous round's EOS. ACCURATE asks for the exact frame, which the byte comparison depends
       on. A stop of -1 means play to the end. */
    fail_unless (gst_element_seek (pipeline, 1.0, GST_FORMAT_TIME,
            GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE, GST_SEEK_TYPE_SET,
            frames_to_time (start), GST_SEEK_TYPE_SET, seeks[i].stop_num ?
            (gint64) frames_to_time (stop) : -1), "%s refused", what);
    gst_message_unref (wait_for (pipeline, GST_MESSAGE_ASYNC_DONE));
    /* Reset after the seek has prerolled and before PLAYING: nothing of the old position can still
       arrive, and nothing of the new one has been rendered yet. */
    capture_reset (&c);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    msg = wait_for (pipeline, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    fail_unless (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS, "%s: error", what);
    gst_message_unref (msg);
    /* Back to PAUSED and not NULL, so the next seek works on the same running decoder, including
       the jump back to the start. */
    gst_element_set_state (pipeline, GST_STATE_PAUSED);
    assert_same_bytes (c.data, want->data + start * 4, (stop - start) * 4,
        what);
    /* A seek to the end delivers no buffer, so there is no first timestamp to check. */
    if (start < stop)
      fail_unless_equals_uint64 (c.first_pts, frames_to_time (start));
    g_free (what);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  capture_clear (&c);
  g_free (description);
  g_byte_array_unref (want);
}

GST_END_TEST

/* The same through playbin, as a player seeks. */
GST_START_TEST (test_playbin_seek_to_middle)
{
  Fixture *f = music ();
  GByteArray *want = reference_frames (f);
  /* Rounded down to a whole frame; times 4 it gives the byte offset in the reference. */
  guint64 middle = want->len / 4 / 2;
  GstElement *playbin = gst_element_factory_make ("playbin", NULL);
  gchar *uri = gst_filename_to_uri (f->tvo, NULL);
  Capture c;

  capture_init (&c);
  g_object_set (playbin, "uri", uri, "audio-sink", capture_sink (&c), NULL);
  gst_element_set_state (playbin, GST_STATE_PAUSED);
  gst_message_unref (wait_for (playbin, GST_MESSAGE_ASYNC_DONE));
  fail_unless (gst_element_seek_simple (playbin, GST_FORMAT_TIME,
          GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
          frames_to_time (middle)));
  gst_message_unref (wait_for (playbin, GST_MESSAGE_ASYNC_DONE));
  /* From here on only samples after the seek count. The prerolled buffer is not lost, as its
     handoff comes with PLAYING. */
  capture_reset (&c);
  assert_played (playbin);
  assert_same_bytes (c.data, want->data + middle * 4, want->len - middle * 4,
      "playbin seek to the middle");
  fail_unless_equals_uint64 (c.first_pts, frames_to_time (middle));
  gst_object_unref (playbin);
  capture_clear (&c);
  g_free (uri);
  g_byte_array_unref (want);
}

GST_END_TEST

/* playbin with a capturing audio sink, playing and held in the middle of
 * the music by a blocking probe on the sink's pad; a flush or removing the
 * probe lets go. */
typedef struct
{
  GstElement *playbin;
  Capture c;
  GstPad *pad;
  gulong probe;
  GMutex lock;
  GCond cond;
  GstClockTime at;
  gboolean blocked;
  GstClockTime pts, end;        /* of the buffer held */
} Hold;

static GstPadProbeReturn
hold_buffer (GstPad * pad, GstPadProbeInfo * info, gpointer user)
{
  Hold *h = user;
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  GstPadProbeReturn ret = GST_PAD_PROBE_PASS;

  (void) pad;
  g_mutex_lock (&h->lock);
  if (!h->blocked && GST_BUFFER_PTS (buf) + GST_BUFFER_DURATION (buf) > h->at) {
    h->blocked = TRUE;
    h->pts = GST_BUFFER_PTS (buf);
    h->end = GST_BUFFER_PTS (buf) + GST_BUFFER_DURATION (buf);
    g_cond_signal (&h->cond);
    ret = GST_PAD_PROBE_OK;
  }
  g_mutex_unlock (&h->lock);
  return ret;
}

static void
hold_start (Hold * h, Fixture * f)
{
  GstElement *sink;
  gchar *uri = gst_filename_to_uri (f->tvo, NULL);

  capture_init (&h->c);
  sink = capture_sink (&h->c);
  g_mutex_init (&h->lock);
  g_cond_init (&h->cond);
  h->at = frames_to_time (g_bytes_get_size (f->pcm) / 4 / 2);
  h->blocked = FALSE;
  h->pad = gst_element_get_static_pad (sink, "sink");
  h->probe = gst_pad_add_probe (h->pad, GST_PAD_PROBE_TYPE_BLOCK |
      GST_PAD_PROBE_TYPE_BUFFER, hold_buffer, h, NULL);
  h->playbin = gst_element_factory_make ("playbin", NULL);
  g_object_set (h->playbin, "uri", uri, "audio-sink", sink, NULL);
  gst_element_set_state (h->playbin, GST_STATE_PLAYING);
  g_mutex_lock (&h->lock);
  while (!h->blocked)
    g_cond_wait (&h->cond, &h->lock);
  g_mutex_unlock (&h->lock);
  g_free (uri);
}

/* Lets the music play on to its end. */
static void
hold_finish (Hold * h)
{
  gst_pad_remove_probe (h->pad, h->probe);
  assert_played (h->playbin);
  gst_object_unref (h->playbin);
  gst_object_unref (h->pad);
  g_mutex_clear (&h->lock);
  g_cond_clear (&h->cond);
}

static GstElement *
find_tolvodec (GstElement * playbin)
{
  GstIterator *it = gst_bin_iterate_all_by_element_factory_name (GST_BIN
      (playbin), "tolvodec");
  GValue item = G_VALUE_INIT;
  GstElement *dec = NULL;

  if (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    dec = g_value_dup_object (&item);
    g_value_unset (&item);
  }
  gst_iterator_free (it);
  fail_unless (dec != NULL, "no tolvodec in playbin");
  return dec;
}

/* What a player asks while the music plays: the position is the time of
 * the samples played (the sink's) or decoded (tolvodec's), the duration
 * the header's, and the latency that of a stream that is not live. */
GST_START_TEST (test_position_and_duration_while_playing)
{
  Fixture *f = music ();
  guint64 frames = (g_bytes_get_size (f->pcm) + 3) / 4;
  gint64 position = -1, duration = -1;
  GstClockTime min_latency, max_latency;
  gboolean live = TRUE;
  GstElement *dec;
  GstQuery *latency;
  Capture *c;
  Hold h;

  hold_start (&h, f);
  c = &h.c;
  dec = find_tolvodec (h.playbin);
  /* The sink answers from the buffer it rendered last; on a loaded machine
   * the pipeline may still be settling into PLAYING when the probe holds,
   * so it is asked again for a moment before its answer is judged. */
  for (gint tries = 0; tries < 200; ++tries) {
    fail_unless (gst_element_query_position (h.playbin, GST_FORMAT_TIME,
            &position));
    if (position > 0)
      break;
    g_usleep (10000);
  }
  /* Within the last buffer played, which ends where the held one starts. */
  g_mutex_lock (&c->lock);
  fail_unless_equals_uint64 (c->end_time, frames_to_time (c->data->len / 4));
  fail_unless_equals_uint64 (c->end_time, h.pts);
  fail_unless (c->last_pts <= (guint64) position
      && (guint64) position <= c->end_time, "position %" GST_TIME_FORMAT
      " outside the last buffer played", GST_TIME_ARGS (position));
  fail_unless (c->last_pts > 0);
  g_mutex_unlock (&c->lock);
  /* tolvodec's own answer: as far as it decoded, ahead of the sink by what
   * the queues between hold. */
  fail_unless (gst_element_query_position (dec, GST_FORMAT_TIME, &position));
  fail_unless (h.end <= (guint64) position
      && (guint64) position <= frames_to_time (frames),
      "tolvodec's position %" GST_TIME_FORMAT, GST_TIME_ARGS (position));
  fail_unless (gst_element_query_duration (h.playbin, GST_FORMAT_TIME,
          &duration));
  fail_unless_equals_uint64 (duration, frames_to_time (frames));
  latency = gst_query_new_latency ();
  fail_unless (gst_element_query (dec, latency));
  gst_query_parse_latency (latency, &live, &min_latency, &max_latency);
  fail_unless (!live);
  fail_unless_equals_uint64 (min_latency, 0);
  gst_query_unref (latency);

  gst_object_unref (dec);
  hold_finish (&h);
  fail_unless_equals_uint64 (c->data->len / 4, frames);
  capture_clear (c);
}

GST_END_TEST

/* A player's seek while the music plays, and one to the end, which ends
 * the playback at once. */
GST_START_TEST (test_seek_while_playing)
{
  static const struct
  {
    const char *name;
    guint num, den;             /* the target frame: frames * num / den */
  } seeks[] = {
    {"back to a quarter", 1, 4},
    {"on to three quarters", 3, 4},
    {"to the end", 1, 1},
  };
  Fixture *f = music ();
  GByteArray *want = reference_frames (f);
  guint64 frames = want->len / 4;
  guint i;

  for (i = 0; i < G_N_ELEMENTS (seeks); i++) {
    guint64 target = frames * seeks[i].num / seeks[i].den;
    Hold h;

    hold_start (&h, f);
    /* Nothing is rendered while the sink is held. */
    capture_reset (&h.c);
    fail_unless (gst_element_seek_simple (h.playbin, GST_FORMAT_TIME,
            GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
            frames_to_time (target)), "seek %s refused", seeks[i].name);
    hold_finish (&h);
    assert_same_bytes (h.c.data, want->data + target * 4,
        (frames - target) * 4, seeks[i].name);
    if (target < frames)
      fail_unless_equals_uint64 (h.c.first_pts, frames_to_time (target));
    capture_clear (&h.c);
  }
  g_byte_array_unref (want);
}

GST_END_TEST

/* Tags reach the player: upstream's, merged with the codec's name. */
GST_START_TEST (test_tags_from_upstream_passed_on)
{
  gchar *description = g_strdup_printf ("filesrc location=\"%s\" ! "
      "taginject tags=\"title=Bell\" ! tolvodec ! fakesink name=sink",
      music ()->tvo);
  gboolean title = FALSE, codec = FALSE;
  GstElement *pipeline;
  GstMessage *msg;
  Capture c;

  capture_init (&c);
  pipeline = launch (description, &c);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  while ((msg = wait_for (pipeline, GST_MESSAGE_TAG | GST_MESSAGE_EOS |
              GST_MESSAGE_ERROR)) && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_TAG) {
    GstTagList *tags;
    gchar *value;

    gst_message_parse_tag (msg, &tags);
    if (gst_tag_list_get_string (tags, GST_TAG_TITLE, &value)) {
      title |= strcmp (value, "Bell") == 0;
      g_free (value);
    }
    if (gst_tag_list_get_string (tags, GST_TAG_AUDIO_CODEC, &value)) {
      codec |= strcmp (value, "Tolvo lossless audio") == 0;
      g_free (value);
    }
    gst_tag_list_unref (tags);
    gst_message_unref (msg);
  }
  fail_unless (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS);
  gst_message_unref (msg);
  fail_unless (title, "upstream's title is lost");
  fail_unless (codec, "no audio codec tag");
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  capture_clear (&c);
  g_free (description);
}

GST_END_TEST

/* tolvoenc takes CD audio and nothing else. */
GST_START_TEST (test_encoder_refuses_other_formats)
{
  static const struct
  {
    const char *caps;
    gboolean accepted;
  } cases[] = {
    {"audio/x-raw,format=S16LE,rate=44100,channels=2,layout=interleaved",
        TRUE},
    {"audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved",
        FALSE},
    {"audio/x-raw,format=S16LE,rate=44100,channels=1,layout=interleaved",
        FALSE},
    {"audio/x-raw,format=S16BE,rate=44100,channels=2,layout=interleaved",
        FALSE},
    {"audio/x-raw,format=S24LE,rate=44100,channels=2,layout=interleaved",
        FALSE},
    {"audio/x-raw,format=F32LE,rate=44100,channels=2,layout=interleaved",
        FALSE},
    {"audio/x-raw,format=S16LE,rate=44100,channels=2,"
          "layout=non-interleaved", FALSE},
  };
  GstElement *enc = gst_element_factory_make ("tolvoenc", NULL);
  GstPad *pad = gst_element_get_static_pad (enc, "sink");
  guint i;

  for (i = 0; i < G_N_ELEMENTS (cases); i++) {
    GstCaps *caps = gst_caps_from_string (cases[i].caps);

    fail_unless (gst_pad_query_accept_caps (pad, caps) == cases[i].accepted,
        "%s: %s", cases[i].caps, cases[i].accepted ? "refused" : "accepted");
    gst_caps_unref (caps);
  }
  gst_object_unref (pad);
  gst_object_unref (enc);
}

GST_END_TEST

/* Damaged files: the decoder either plays what the program restores or,
 * where the program refuses the file, posts an error with the library's
 * text; never a crash or a hang. Truncations are always refused. */
GST_START_TEST (test_damaged_files)
{
  enum
  { CUT, FLIP };
  static const struct
  {
    int kind;
    gint64 at;                  /* bytes kept, or the byte flipped; below 0: from the end */
    guint bit;
    gboolean decodebin;
  } cases[] = {
    {CUT, 0, 0, FALSE}, {CUT, 3, 0, FALSE}, {CUT, 23, 0, FALSE},
    {CUT, 24, 0, FALSE}, {CUT, 25, 0, FALSE}, {CUT, 1000, 0, FALSE},
    {CUT, -1000, 0, FALSE}, {CUT, -4, 0, FALSE}, {CUT, -1, 0, FALSE},
    {CUT, -1000, 0, TRUE},
    {FLIP, 0, 0, FALSE},        /* the magic */
    {FLIP, 6, 7, FALSE},        /* the encoder field: 0x83 */
    {FLIP, 9, 0, FALSE},        /* the predictor field: 0x0106 */
    {FLIP, 12, 3, FALSE},       /* the data length */
    {FLIP, 24, 7, FALSE}, {FLIP, 27, 0, FALSE}, {FLIP, 100, 4, FALSE},
    {FLIP, 5000, 6, FALSE}, {FLIP, 5000, 6, TRUE}, {FLIP, -300, 1, FALSE},
    {FLIP, -5, 7, FALSE}, {FLIP, -1, 0, FALSE},
  };
  Fixture *f = music ();
  gchar *contents;
  gsize size;
  gchar *damaged = g_build_filename (work_dir, "damaged.tvo", NULL);
  guint i;

  g_assert_true (g_file_get_contents (f->tvo, &contents, &size, NULL));
  for (i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* A negative position counts from the end: -4 in a file of 900 bytes is 896. If the file is
       shorter than the distance, the unsigned sum wraps to a huge value, which the check against
       size below catches. */
    gsize at = cases[i].at >= 0 ? (gsize) cases[i].at : size + cases[i].at;
    gsize kept = cases[i].kind == CUT ? at : size;
    gchar *copy = g_memdup2 (contents, size);
    gchar *what = g_strdup_printf ("%s %" G_GSIZE_FORMAT "%s",
        cases[i].kind == CUT ? "cut to" : "bit flipped in byte", at,
        cases[i].decodebin ? " through decodebin" : "");
    gchar *description;
    GstElement *pipeline;
    GstMessage *msg;
    GBytes *restored;
    Capture c;

    /* The fixture may be the small synthetic file, so positions it doesn't have are skipped. */
    if (at >= size) {
      g_free (copy);
      g_free (what);
      continue;
    }
    if (cases[i].kind == FLIP)
      copy[at] ^= (gchar) (1u << cases[i].bit);
    g_assert_true (g_file_set_contents (damaged, copy, kept, NULL));
    /* The program's verdict on this very file decides what the plugin must do. No outcome is
       written down for the flipped bits, while a cut file must be refused. */
    restored = program_restores (damaged);
    if (cases[i].kind == CUT)
      fail_unless (restored == NULL, "%s: the program restores it", what);

    capture_init (&c);
    description = g_strdup_printf ("filesrc location=\"%s\" ! %s ! "
        "fakesink name=sink", damaged,
        cases[i].decodebin ? "decodebin" : "tolvodec");
    pipeline = launch (description, &c);
    msg = play (pipeline);
    if (restored) {
      GByteArray *got = c.data;
      gsize want_size;
      const guint8 *want = g_bytes_get_data (restored, &want_size);

      fail_unless (msg == NULL, "%s: an error, but the program restores it",
          what);
      /* Compared on the program's length; a partial last frame is padded. */
      fail_unless (got->len == (want_size + 3) / 4 * 4, "%s: length", what);
      g_byte_array_set_size (got, want_size);
      assert_same_bytes (got, want, want_size, what);
      g_bytes_unref (restored);
    } else {
      GError *error;
      gchar *debug;
      gboolean library_text = FALSE;
      int s;

      fail_unless (msg != NULL, "%s: played, but the program refuses it",
          what);
      gst_message_parse_error (msg, &error, &debug);
      /* The loop counts down, so it relies on TOLVO_ERROR_PARAMETER being the highest error code
         and TOLVO_ERROR_MEMORY the lowest. */
      for (s = TOLVO_ERROR_PARAMETER; s >= TOLVO_ERROR_MEMORY; s--)
        library_text |= strcmp (error->message,
            tolvo_status_string ((tolvo_status) s)) == 0;
      fail_unless (library_text, "%s: \"%s\" is not the library's text",
          what, error->message);
      /* For a cut file any library text is not enough: it must be the one for truncation, even
         when no byte is left. */
      if (cases[i].kind == CUT)
        fail_unless_equals_string (error->message,
            tolvo_status_string (TOLVO_ERROR_TRUNCATED));
      g_error_free (error);
      g_free (debug);
      gst_message_unref (msg);
    }
    gst_object_unref (pipeline);
    capture_clear (&c);
    g_free (description);
    g_free (what);
    g_free (copy);
  }
  g_free (contents);
  g_free (damaged);
}

GST_END_TEST

/* Other data than a .tvo stream, straight into tolvodec. */
GST_START_TEST (test_not_tvo)
{
  /* The WAV that add_fixture left in work_dir. decodebin is bypassed, as its type finding would
     keep such data away from tolvodec. */
  gchar *wav = g_strdup_printf ("%s/%s.wav", work_dir, music ()->name);
  gchar *description = g_strdup_printf ("filesrc location=\"%s\" ! tolvodec ! "
      "fakesink name=sink", wav);
  GstElement *pipeline;
  GstMessage *msg;
  GError *error;
  gchar *debug;
  Capture c;

  capture_init (&c);
  pipeline = launch (description, &c);
  msg = play (pipeline);
  fail_unless (msg != NULL);
  gst_message_parse_error (msg, &error, &debug);
  fail_unless_equals_string (error->message,
      tolvo_status_string (TOLVO_ERROR_NOT_TVO));
  /* The error has to come before any output, so that foreign data is never heard as noise. */
  fail_unless (c.data->len == 0);
  g_error_free (error);
  g_free (debug);
  gst_message_unref (msg);
  gst_object_unref (pipeline);
  capture_clear (&c);
  g_free (description);
  g_free (wav);
}

GST_END_TEST

static gpointer
drain (gpointer fd)
{
  gchar buf[4096];

  while (read (GPOINTER_TO_INT (fd), buf, sizeof buf) > 0) {
  }
  return NULL;
}

/* Audio of no known length into a sink that cannot seek, fakesink or a
 * pipe: refused with a message, since the header needs the length first. */
GST_START_TEST (test_encoder_needs_length_or_seekable_sink)
{
  int fds[2];
  guint i;

  fail_unless (pipe (fds) == 0);
  for (i = 0; i < 2; i++) {
    /* The first round uses fakesink, the second fdsink on the pipe; only the second needs the
       reader thread. */
    gchar *description = g_strdup_printf ("audiotestsrc num-buffers=10 ! "
        "audio/x-raw,format=S16LE,rate=44100,channels=2 ! tolvoenc ! %s",
        i == 0 ? "fakesink" : "fdsink name=pipe");
    GstElement *pipeline = gst_parse_launch (description, NULL);
    GThread *reader = NULL;
    GstMessage *msg;
    GError *error;
    gchar *debug;

    g_assert_nonnull (pipeline);
    if (i == 1) {
      GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "pipe");

      g_object_set (sink, "fd", fds[1], NULL);
      gst_object_unref (sink);
      reader = g_thread_new ("drain", drain, GINT_TO_POINTER (fds[0]));
    }
    msg = play (pipeline);
    fail_unless (msg != NULL, "%s: encoded without a length", description);
    gst_message_parse_error (msg, &error, &debug);
    fail_unless (strstr (error->message, "not known") != NULL, "%s",
        error->message);
    g_error_free (error);
    g_free (debug);
    gst_message_unref (msg);
    gst_object_unref (pipeline);
    if (reader) {
      /* The write end is closed first, since that is what ends the reader. Joining before it would
         wait forever. */
      close (fds[1]);
      g_thread_join (reader);
      close (fds[0]);
    }
    g_free (description);
  }
}

GST_END_TEST

static Suite *
tolvo_suite (void)
{
  Suite *s = suite_create ("tolvo");
  TCase *tc = tcase_create ("pipelines");

  tcase_set_timeout (tc, 600);
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_decodebin_gives_program_pcm);
  tcase_add_test (tc, test_playbin_plays_every_sample);
  tcase_add_test (tc, test_seek_gives_samples_from_there);
  tcase_add_test (tc, test_playbin_seek_to_middle);
  tcase_add_test (tc, test_position_and_duration_while_playing);
  tcase_add_test (tc, test_seek_while_playing);
  tcase_add_test (tc, test_tags_from_upstream_passed_on);
  tcase_add_test (tc, test_encoder_refuses_other_formats);
  tcase_add_test (tc, test_damaged_files);
  tcase_add_test (tc, test_not_tvo);
  tcase_add_test (tc, test_encoder_needs_length_or_seekable_sink);
  return s;
}

int
main (int argc, char **argv)
{
  int failed;
  guint i;

  gst_check_init (&argc, &argv);
  /* Made once in the parent process. When Check forks a process for each test, the child inherits
     the list and the files. */
  make_fixtures ();
  g_print ("%u recordings and %u synthetic files\n", recordings,
      fixtures->len - recordings);
  failed = gst_check_run_suite (tolvo_suite (), "tolvo", __FILE__);
  for (i = 0; i < fixtures->len; i++) {
    Fixture *f = fixture (i);
    gchar *wav = g_strdup_printf ("%s/%s.wav", work_dir, f->name);

    g_unlink (wav);
    g_unlink (f->tvo);
    g_free (wav);
  }
  {
    gchar *dir = g_build_filename (work_dir, "extract", NULL);
    gchar *damaged = g_build_filename (work_dir, "damaged.tvo", NULL);

    /* The file exists only if the damage test ran; a failed unlink is ignored. The folders go
       last, inner before outer, because g_rmdir removes only empty ones. */
    g_unlink (damaged);
    g_rmdir (dir);
    g_rmdir (work_dir);
    g_free (damaged);
    g_free (dir);
  }
  /* The number of failed tests is the exit status, so 0 means that all passed. */
  return failed;
}
