/* The native library's speed on the same track and the same pieces as
 * bench/measure.js, in memory: prints the same JSON,
 * {"decode":{"best":..,"median":..},"decodeOneShot":..,"encode":..}
 * in MB/s of PCM.  Usage: native_speed TRACK.wav TRACK.tvo RUNS */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tolvo/tolvo.h>

/* Loads a WAV and its encoded form into memory, then measures streaming decode, one-shot decode
   and streaming encode in turn. The three passes share the file-scope inputs and the single output
   buffer, so main must fill those before it calls report. For each pass, report checks one untimed
   run byte for byte against the opposite file, then times the repeats and prints its part of one
   JSON object. */
#define PIECE (64 * 1024)

static unsigned char* slurp(const char* name, size_t* size) {
    FILE* f = fopen(name, "rb");
    if (!f) { perror(name); exit(1); }
    fseek(f, 0, SEEK_END);
    *size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    /* An empty file still asks for one byte, because malloc(0) may return NULL and would look like
       a failure. */
    unsigned char* b = malloc(*size ? *size : 1);
    if (!b || fread(b, 1, *size, f) != *size) { perror(name); exit(1); }
    fclose(f);
    return b;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void fail(const char* what, tolvo_status st) {
    fprintf(stderr, "%s: %s\n", what, tolvo_status_string(st));
    exit(1);
}

static const unsigned char *pcm, *tvo;
static size_t pcm_bytes, tvo_bytes;
static unsigned char* out;
static size_t out_cap;

/* Streams src through one of the coders in pieces; returns the bytes given. */
static size_t run_stream(int encode) {
    const unsigned char* src = encode ? pcm : tvo;
    size_t size = encode ? pcm_bytes : tvo_bytes;
    tolvo_encoder* e = encode ? tolvo_encoder_create() : NULL;
    tolvo_decoder* d = encode ? NULL : tolvo_decoder_create();
    tolvo_status st = encode ? tolvo_encoder_begin(e, NULL, pcm_bytes, 0) : tolvo_decoder_begin(d, 0);
    if (TOLVO_IS_ERROR(st)) fail("begin", st);
    /* Position starts at 0 on each call, so repeated runs overwrite the same buffer and o.pos ends
       as the total written. */
    tolvo_out_buffer o = {out, out_cap, 0};
    for (size_t at = 0; at < size; at += PIECE) {
        size_t n = size - at < PIECE ? size - at : PIECE;
        tolvo_in_buffer in = {src + at, n, 0};
        /* Set on the last piece only: 150000 bytes go in as 65536, 65536 and 18928, and the third
           has at + n == size. */
        int end = at + n >= size;
        st = encode ? tolvo_encoder_compress(e, &o, &in, end) : tolvo_decoder_decompress(d, &o, &in, end);
        /* The buffer is sized for the whole result, so a request for more output counts as an
           error and not as a cue to drain. */
        if (TOLVO_IS_ERROR(st) || st == TOLVO_NEED_OUTPUT) fail("stream", st);
        if (st == TOLVO_END) break;
    }
    if (e) tolvo_encoder_free(e);
    if (d) tolvo_decoder_free(d);
    return o.pos;
}

static size_t run_one_shot(void) {
    size_t written = 0;
    tolvo_status st = tolvo_decompress(out, out_cap, &written, tvo, tvo_bytes);
    if (st != TOLVO_OK) fail("decompress", st);
    return written;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static void report(const char* name, int way, int runs, int last) {
    size_t got = way == 0 ? run_stream(0) : way == 1 ? run_one_shot() : run_stream(1);
    const unsigned char* expected = way == 2 ? tvo : pcm;
    size_t expected_bytes = way == 2 ? tvo_bytes : pcm_bytes;
    if (got != expected_bytes || memcmp(out, expected, got) != 0) {
        fprintf(stderr, "%s: the output differs from the program's\n", name);
        exit(1);
    }
    double* rates = malloc(sizeof *rates * (size_t)runs);
    for (int r = 0; r < runs; r++) {
        double t0 = now();
        if (way == 0) run_stream(0);
        else if (way == 1) run_one_shot();
        else run_stream(1);
        /* Encode and decode both divide by the PCM size, never the compressed size, which keeps
           the rates comparable. */
        rates[r] = (double)pcm_bytes / 1e6 / (now() - t0);
    }
    qsort(rates, (size_t)runs, sizeof *rates, cmp);
    /* Rates are sorted ascending, so the last is the best; with 4 runs the median is index 2, the
       upper of the middle pair. */
    printf("\"%s\":{\"best\":%.3f,\"median\":%.3f}%s", name, rates[runs - 1], rates[runs / 2], last ? "}\n" : ",");
    free(rates);
}

int main(int argc, char** argv) {
    if (argc != 4) { fprintf(stderr, "usage: native_speed TRACK.wav TRACK.tvo RUNS\n"); return 2; }
    size_t wav_bytes;
    unsigned char* wav = slurp(argv[1], &wav_bytes);
    /* The samples are taken to start right after a 44-byte header and to run to the end of the
       file. */
    pcm = wav + 44;
    pcm_bytes = wav_bytes - 44;
    tvo = slurp(argv[2], &tvo_bytes);
    int runs = atoi(argv[3]);
    if (runs < 1) runs = 1;
    /* One buffer serves both directions, so it takes the larger size plus 1 MiB of headroom. */
    out_cap = pcm_bytes > tvo_bytes ? pcm_bytes : tvo_bytes;
    out_cap += 1 << 20;
    out = malloc(out_cap);
    printf("{");
    report("decode", 0, runs, 0);
    report("decodeOneShot", 1, runs, 0);
    report("encode", 2, runs, 1);
    return 0;
}
