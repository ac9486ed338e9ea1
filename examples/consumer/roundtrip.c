/* Compresses the PCM data of a WAV file with the installed tolvo library,
 * restores it in pieces and checks that it comes back byte for byte.
 *
 *   tolvo_roundtrip [FILE.wav]
 *
 * Without a file it makes its own: a few seconds of a synthetic stereo
 * signal. The file is only read. A C program that uses <tolvo/tolvo.h>
 * and nothing else of tolvo's.
 *
 * Exit status: 0 when the data came back unchanged, 1 when it did not or a
 * step failed, 2 for a bad command line. */
#include <tolvo/tolvo.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The data chunk of a WAV file read whole: its bytes, or NULL. */
static unsigned char* read_pcm(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char head[12], chunk[8];
    unsigned char* pcm = NULL;
    if (fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) {
        while (fread(chunk, 1, 8, f) == 8) {
            const uint32_t length = get32(chunk + 4);
            if (memcmp(chunk, "data", 4) != 0) {
                if (fseek(f, (long)(length + (length & 1)), SEEK_CUR) != 0) break;
                continue;
            }
            pcm = malloc(length ? length : 1);
            if (pcm && fread(pcm, 1, length, f) == length) {
                *size = length;
            } else {
                free(pcm);
                pcm = NULL;
            }
            break;
        }
    }
    fclose(f);
    return pcm;
}

/* Four seconds of two detuned tones, little-endian 16-bit stereo. */
static unsigned char* make_pcm(size_t* size) {
    const size_t pairs = 4 * 44100;
    unsigned char* pcm = malloc(4 * pairs);
    if (!pcm) return NULL;
    for (size_t i = 0; i < pairs; ++i) {
        const double t = (double)i / 44100.0;
        const int16_t l = (int16_t)(12000.0 * sin(2 * 3.14159265358979 * 440.0 * t));
        const int16_t r = (int16_t)(9000.0 * sin(2 * 3.14159265358979 * 443.0 * t + 0.5));
        pcm[4 * i] = (unsigned char)((uint16_t)l & 0xFF);
        pcm[4 * i + 1] = (unsigned char)((uint16_t)l >> 8);
        pcm[4 * i + 2] = (unsigned char)((uint16_t)r & 0xFF);
        pcm[4 * i + 3] = (unsigned char)((uint16_t)r >> 8);
    }
    *size = 4 * pairs;
    return pcm;
}

/* Compresses with the default settings. Real audio takes about half its
 * size; when the guess is too small, the library says what it needs. */
static unsigned char* compress(const unsigned char* pcm, size_t pcm_size, size_t* size) {
    size_t capacity = pcm_size / 2 + 1024, written = 0;
    unsigned char* tvo = malloc(capacity);
    if (!tvo) return NULL;
    tolvo_status st = tolvo_compress(tvo, capacity, &written, pcm, pcm_size, NULL);
    if (st == TOLVO_ERROR_OUTPUT_TOO_SMALL) {
        unsigned char* bigger = realloc(tvo, written);
        if (!bigger) {
            free(tvo);
            return NULL;
        }
        tvo = bigger;
        st = tolvo_compress(tvo, written, &written, pcm, pcm_size, NULL);
    }
    if (st != TOLVO_OK) {
        fprintf(stderr, "tolvo_compress: %s\n", tolvo_status_string(st));
        free(tvo);
        return NULL;
    }
    *size = written;
    return tvo;
}

/* Restores the image through a decoder, 1000 bytes of input and 4096 of
 * output at a time, as a player reading a stream would; compares as it goes. */
static int check(const unsigned char* tvo, size_t tvo_size, const unsigned char* pcm, size_t pcm_size) {
    tolvo_decoder* d = tolvo_decoder_create();
    if (!d) return 0;
    tolvo_decoder_begin(d, 0);
    unsigned char room[4096];
    size_t fed = 0, restored = 0;
    tolvo_in_buffer in = {tvo, 0, 0};
    tolvo_status st;
    int same = 1;
    do {
        if (in.pos == in.size && fed < tvo_size) {
            const size_t n = tvo_size - fed < 1000 ? tvo_size - fed : 1000;
            in.src = tvo + fed;
            in.size = n;
            in.pos = 0;
            fed += n;
        }
        tolvo_out_buffer out = {room, sizeof room, 0};
        st = tolvo_decoder_decompress(d, &out, &in, fed == tvo_size);
        if (out.pos > 0) {
            same &= restored + out.pos <= pcm_size && memcmp(room, pcm + restored, out.pos) == 0;
            restored += out.pos;
        }
    } while (st == TOLVO_NEED_INPUT || st == TOLVO_NEED_OUTPUT);
    tolvo_header_info info;
    if (st == TOLVO_END && tolvo_decoder_header(d, &info) == TOLVO_OK)
        printf("%u bytes of PCM, K window %u, frames of %u values\n", (unsigned)info.pcm_bytes,
               (unsigned)info.settings.k_history_size, (unsigned)info.settings.frame_size);
    tolvo_decoder_free(d);
    if (st != TOLVO_END) {
        fprintf(stderr, "tolvo_decoder_decompress: %s\n", tolvo_status_string(st));
        return 0;
    }
    return same && restored == pcm_size;
}

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: %s [FILE.wav]\n", argv[0]);
        return 2;
    }
    size_t pcm_size = 0, tvo_size = 0;
    unsigned char* pcm = argc == 2 ? read_pcm(argv[1], &pcm_size) : make_pcm(&pcm_size);
    if (!pcm) {
        fprintf(stderr, "cannot read the PCM data of %s\n", argc == 2 ? argv[1] : "the synthetic signal");
        return 1;
    }
    unsigned char* tvo = compress(pcm, pcm_size, &tvo_size);
    const int ok = tvo && check(tvo, tvo_size, pcm, pcm_size);
    if (ok)
        printf("tolvo %s: %lu bytes of PCM in %lu bytes, restored exactly\n", tolvo_version_string(),
               (unsigned long)pcm_size, (unsigned long)tvo_size);
    else
        fprintf(stderr, "the PCM data did not come back\n");
    free(tvo);
    free(pcm);
    return ok ? 0 : 1;
}
