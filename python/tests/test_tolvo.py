"""The tolvo package against the tolvo program: the same bytes under every
setting, the same refusals of damaged files, and the module's own checks."""

import gc
import os
import resource
import signal
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import tolvo
from conftest import AUDIO_DIR, read_wav, recordings, signals, wav_with_pcm

RECORDINGS = recordings()
needs_recordings = pytest.mark.skipif(not RECORDINGS, reason=f"no recordings: {AUDIO_DIR} is absent")

# Every encoder, predictor and stereo choice, and the window and frame
# sizes at their limits and around their defaults: (settings, options).
SETTINGS = [({"encoder": e, "predictor": p, "stereo": s},
             ["-en", str(e), "-pr", str(p)] + ([] if s else ["-ns"]))
            for e in (1, 2, 3) for p in range(6) for s in (True, False)]
SETTINGS += [({"k_history_size": k}, ["-kh", str(k)]) for k in (1, 7, 256)]
SETTINGS += [({"frame_size": f, "predictor": p}, ["-fr", str(f), "-pr", str(p)])
             for f, p in ((64, 5), (100, 5), (4097, 5), (1000000, 5), (64, 4))]


def settings_id(case):
    return "-".join(f"{k}{int(v)}" for k, v in case[0].items())


def status_text(code):
    return tolvo._tolvo.status_string(code)


@pytest.fixture(scope="module")
def music():
    """A recording, or a generated signal without them."""
    return read_wav(RECORDINGS[0]) if RECORDINGS else signals()["sine-left-noise-right"]


@pytest.fixture(scope="module")
def music_tvo(music, tmp_path_factory):
    path = tmp_path_factory.mktemp("music") / "music.tvo"
    tolvo.write(path, music)
    return path


# ---- the program's bytes ---------------------------------------------------------------


@pytest.mark.parametrize("case", SETTINGS, ids=settings_id)
def test_round_trips_give_the_program_bytes(case, session_program, tmp_path):
    settings, options = case
    inputs = [(p.name, read_wav(p)) for p in RECORDINGS] + list(signals().items())
    for name, data in inputs:
        want = session_program.compress(data, options)
        got = tolvo.compress(data, **settings)
        if want is None:
            # The program gives up on audio whose .tvo outgrows its WAV file
            # (single K on some drum loops); the module codes it all the same.
            assert "does not compress" in session_program.output, session_program.output
            assert len(got) > data.nbytes, name
            want = got
        assert got == want, name
        path = tmp_path / f"{name}.tvo"
        tolvo.write(path, data, **settings)
        assert path.read_bytes() == want, name
        assert np.array_equal(tolvo.decompress(want), data), name
        got, rate = tolvo.read(path)
        assert rate == 44100 and got.dtype == np.int16 and np.array_equal(got, data), name


@needs_recordings
@pytest.mark.parametrize("path", RECORDINGS, ids=lambda p: p.name)
def test_recordings_read_as_the_program_restores_them(path, session_program, tmp_path):
    image = session_program.compress_wav(path)
    restored = session_program.extract(image)
    (tmp_path / "r.tvo").write_bytes(image)
    data, rate = tolvo.read(tmp_path / "r.tvo")
    assert data.tobytes() == restored
    assert tolvo.decompress(image).tobytes() == restored
    with tolvo.Reader(tmp_path / "r.tvo") as f:
        assert b"".join(b.tobytes() for b in f.blocks(10000)) == restored


@pytest.mark.parametrize("frames", [0, 1, 2, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 300000])
def test_lengths_around_frames_and_buffers(frames, session_program):
    rng = np.random.default_rng(frames)
    data = np.cumsum(rng.integers(-200, 200, (frames, 2)), axis=0).clip(-32768, 32767).astype(np.int16)
    image = tolvo.compress(data)
    if frames:  # the program refuses a WAV file without samples
        assert image == session_program.compress(data)
    assert tolvo.decompress(image).shape == (frames, 2)
    assert np.array_equal(tolvo.decompress(image), data)


def test_odd_data_length_of_a_program_file(session_program, tmp_path):
    """A WAV file of 1001 pairs and a half: the last frame comes completed
    with the zero its right sample was coded as."""
    pcm = np.random.default_rng(1).integers(-3000, 3000, 2003, dtype=np.int16).astype("<i2").tobytes()
    wav_with_pcm(tmp_path / "odd.wav", pcm)
    image = session_program.compress_wav(tmp_path / "odd.wav")
    assert session_program.extract(image) == pcm
    want = np.frombuffer(pcm + b"\0\0", "<i2").reshape(-1, 2)
    (tmp_path / "odd.tvo").write_bytes(image)
    assert tolvo.info(tmp_path / "odd.tvo").frames == 1002
    assert tolvo.info(tmp_path / "odd.tvo").pcm_bytes == len(pcm)
    assert np.array_equal(tolvo.decompress(image), want)
    assert np.array_equal(tolvo.read(tmp_path / "odd.tvo")[0], want)
    with tolvo.Reader(tmp_path / "odd.tvo") as f:
        assert np.array_equal(np.concatenate(list(f.blocks(7))), want)


def test_arrays_in_other_layouts_give_the_same_bytes(music):
    part = music[:5000]
    want = tolvo.compress(np.ascontiguousarray(part))
    assert tolvo.compress(np.asfortranarray(part)) == want
    assert tolvo.compress(part.astype(">i2")) == want
    doubled = np.repeat(part, 2, axis=0)
    assert tolvo.compress(doubled[::2]) == want


# ---- the header ------------------------------------------------------------------------


@pytest.mark.parametrize("case", SETTINGS[::5] + SETTINGS[-8:], ids=settings_id)
def test_info_reads_the_header(case, music, tmp_path):
    settings = case[0]
    path = tmp_path / "x.tvo"
    tolvo.write(path, music[:3000], **settings)
    magic, version, encoder, predictor, kh, length, frame_size, stereo, _ = struct.unpack(
        "<4sHHHHIIHH", path.read_bytes()[:24])
    info = tolvo.info(path)
    assert magic == b"TLVO"
    assert info == (3000, length, encoder, predictor - 1, kh, frame_size, stereo == 1, version, 44100, 2)
    assert info.pcm_bytes == 12000 and info.duration == 3000 / 44100
    assert info.encoder == settings.get("encoder", 3) and info.predictor == settings.get("predictor", 5)
    # The settings it records code the audio to the same bytes again.
    assert tolvo.compress(music[:3000], **info.settings) == path.read_bytes()


# ---- the streaming reader -------------------------------------------------------------


@pytest.mark.parametrize("blocksize", [1, 1000, 65536, 1 << 30])
def test_reader_blocks_join_to_the_whole(blocksize, music, music_tvo):
    if blocksize == 1:
        music = music[:20000]
        tolvo.write(music_tvo.with_name("short.tvo"), music)
        music_tvo = music_tvo.with_name("short.tvo")
    with tolvo.Reader(music_tvo) as f:
        assert (f.frames, f.samplerate, f.channels, f.position) == (len(music), 44100, 2, 0)
        got = list(f.blocks(blocksize))
        assert f.position == len(music)
        assert f.read().shape == (0, 2)
    assert all(len(b) == blocksize for b in got[:-1]) and 0 < len(got[-1]) <= blocksize
    assert np.array_equal(np.concatenate(got), music)
    assert np.array_equal(np.concatenate(list(tolvo.blocks(music_tvo, blocksize))), music)


def test_reader_reads_on_from_where_it_is(music, music_tvo):
    f = tolvo.Reader(music_tvo)
    first = f.read(10)
    assert f.read(0).shape == (0, 2)
    rest = f.read()
    assert np.array_equal(np.concatenate([first, rest]), music)
    assert "closed" not in repr(f)
    f.close()
    assert f.closed and "closed" in repr(f)
    with pytest.raises(ValueError):
        f.read(1)
    with pytest.raises(ValueError):
        next(tolvo.Reader(music_tvo).blocks(0))
    assert np.array_equal(np.concatenate(list(tolvo.Reader(music_tvo))), music)


# ---- damaged and foreign files --------------------------------------------------------


def header(encoder=3, predictor=6, kh=32, length=0, frame_size=1024, stereo=1, magic=b"TLVO"):
    return struct.pack("<4sHHHHIIHH", magic, 1, encoder, predictor, kh, length, frame_size, stereo, 0)


# name, bytes (a function of a valid image), the error class, the field
HEADER_FAULTS = [
    ("empty", lambda im: b"", tolvo.TruncatedError, None),
    ("23 bytes", lambda im: im[:23], tolvo.TruncatedError, None),
    ("a WAV file", lambda im: b"RIFF" + im[4:], tolvo.NotTvoError, None),
    ("lower-case magic", lambda im: b"tlvo" + im[4:], tolvo.NotTvoError, None),
    ("encoder 0", lambda im: header(encoder=0) + im[24:], tolvo.HeaderError, "encoder"),
    ("encoder 4", lambda im: header(encoder=4) + im[24:], tolvo.HeaderError, "encoder"),
    ("predictor 7", lambda im: header(predictor=7) + im[24:], tolvo.HeaderError, "predictor"),
    ("K history 0", lambda im: header(kh=0) + im[24:], tolvo.HeaderError, "k_history_size"),
    ("K history 300", lambda im: header(kh=300) + im[24:], tolvo.HeaderError, "k_history_size"),
    ("frame size 32 per frame", lambda im: header(frame_size=32) + im[24:], tolvo.HeaderError, "frame_size"),
    ("stereo 2", lambda im: header(stereo=2) + im[24:], tolvo.HeaderError, "stereo"),
]

STREAM_FAULTS = [
    ("header only", lambda im: im[:24], tolvo.TruncatedError),
    ("cut in the first word", lambda im: im[:26], tolvo.TruncatedError),
    ("cut in half", lambda im: im[:len(im) // 2], tolvo.TruncatedError),
    ("last byte cut", lambda im: im[:-1], tolvo.TruncatedError),
    ("closing word cut", lambda im: im[:-4], tolvo.TruncatedError),
    ("length 4 GiB less one", lambda im: im[:12] + b"\xff\xff\xff\xff" + im[16:], tolvo.TruncatedError),
]


def check_error(excinfo, cls, field=None):
    e = excinfo.value
    assert type(e) is cls and isinstance(e, tolvo.Error)
    assert e.code == cls.code < 0
    assert str(e) == status_text(e.code)
    assert e.field == field


@pytest.mark.parametrize("case", HEADER_FAULTS + [c + (None,) for c in STREAM_FAULTS], ids=lambda c: c[0])
def test_faults_raise_their_error_everywhere(case, music, tmp_path):
    name, damage, cls, field = case
    image = damage(tolvo.compress(music[:50000]))
    path = tmp_path / "damaged.tvo"
    path.write_bytes(image)
    with pytest.raises(cls) as e:
        tolvo.decompress(image)
    check_error(e, cls, field)
    with pytest.raises(cls) as e:
        tolvo.read(path)
    check_error(e, cls, field)
    with pytest.raises(cls):
        list(tolvo.blocks(path, 1000))
    if case in HEADER_FAULTS:
        with pytest.raises(cls) as e:
            tolvo.info(path)
        check_error(e, cls, field)
    else:
        # The header is sound; the reader opens, and fails on its stream,
        # then again on every later read.
        f = tolvo.Reader(path)
        with pytest.raises(cls):
            f.read()
        with pytest.raises(cls):
            f.read(1)


@pytest.mark.parametrize("byte", [24, 25, 31, 100, 777, 5000, 20000, -300, -5, -1])
@pytest.mark.parametrize("bit", [0, 6])
def test_flipped_bits_as_the_program_takes_them(byte, bit, music, program):
    image = bytearray(tolvo.compress(music[:50000]))
    image[byte] ^= 1 << bit
    restored = program.extract(bytes(image))
    if restored is None:
        with pytest.raises(tolvo.Error) as e:
            tolvo.decompress(bytes(image))
        assert type(e.value) in (tolvo.CorruptError, tolvo.TruncatedError)
        assert str(e.value) == status_text(e.value.code)
    else:
        got = tolvo.decompress(bytes(image))
        assert got.tobytes()[:len(restored)] == restored


def test_a_header_longer_than_its_file_allocates_nothing(tmp_path):
    """4 GiB claimed in 100 bytes: refused before an array is made."""
    image = header(length=0xFFFFFFFF) + bytes(76)
    start = time.perf_counter()
    with pytest.raises(tolvo.TruncatedError):
        tolvo.decompress(image)
    (tmp_path / "big.tvo").write_bytes(image)
    with pytest.raises(tolvo.TruncatedError):
        tolvo.read(tmp_path / "big.tvo")
    assert tolvo.info(tmp_path / "big.tvo").frames == 1 << 30
    print(f"\n4 GiB header in 100 bytes refused in {time.perf_counter() - start:.4f} s")


def test_files_that_cannot_be_opened(music, tmp_path):
    for call in (tolvo.read, tolvo.info, tolvo.Reader, lambda p: list(tolvo.blocks(p))):
        with pytest.raises(FileNotFoundError) as e:
            call(tmp_path / "missing.tvo")
        assert e.value.filename == str(tmp_path / "missing.tvo")
    with pytest.raises(IsADirectoryError):
        tolvo.read(tmp_path)


@pytest.mark.parametrize("kind", [str, Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_errors_name_the_path_given(kind, music, tmp_path):
    """Not the hidden temporary beside it."""
    (tmp_path / "a-file").write_bytes(b"")
    cases = [(tmp_path / "no" / "such" / "x.tvo", FileNotFoundError),
             (tmp_path / "a-file" / "x.tvo", NotADirectoryError)]
    for where, error in cases:
        path = kind(where)
        for call in (lambda: tolvo.write(path, music[:10]), lambda: tolvo.Writer(path)):
            with pytest.raises(error) as e:
                call()
            assert e.value.filename == os.fspath(path) and e.value.filename2 is None
            assert str(where) in str(e.value) and "/." not in str(e.value)


# ---- writing ---------------------------------------------------------------------------


def test_write_replaces_whole_or_not_at_all(music, tmp_path):
    path = tmp_path / "song.tvo"
    path.write_bytes(b"old")
    tolvo.write(str(path), music[:1000])
    assert path.read_bytes() == tolvo.compress(music[:1000])
    # Onto a folder: the rename fails, the folder stays, no temporary is left.
    (tmp_path / "folder.tvo").mkdir()
    (tmp_path / "folder.tvo" / "inside").write_bytes(b"kept")
    with pytest.raises(OSError):
        tolvo.write(tmp_path / "folder.tvo", music[:1000])
    assert (tmp_path / "folder.tvo" / "inside").read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.tvo", "song.tvo"]
    # Paths as bytes and as str work as well as Path.
    tolvo.write(os.fsencode(tmp_path / "b.tvo"), music[:10])
    assert tolvo.read(str(tmp_path / "b.tvo"))[0].shape == (10, 2)


def write_in_blocks(path, data, blocksize=4096, **settings):
    with tolvo.Writer(path, **settings) as f:
        for i in range(0, len(data), blocksize):
            f.write(data[i:i + blocksize])


WRITERS = [tolvo.write, write_in_blocks]


@pytest.mark.parametrize("write", WRITERS)
def test_write_gets_the_umask_mode(write, music, tmp_path):
    old = os.umask(0o027)
    try:
        write(tmp_path / "m.tvo", music[:10])
    finally:
        os.umask(old)
    assert (tmp_path / "m.tvo").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o755, 0o444])
@pytest.mark.parametrize("write", WRITERS)
def test_an_existing_file_keeps_its_permission_bits(mode, write, music, tmp_path):
    """As the program's outputs keep their input's: not the umask's 0o644."""
    path = tmp_path / "song.tvo"
    path.write_bytes(b"old")
    path.chmod(mode)
    old = os.umask(0o022)
    try:
        write(path, music[:5000])
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == mode
    assert path.read_bytes() == tolvo.compress(music[:5000])


# ---- the streaming writer ------------------------------------------------------------

# The default, a frame longer than the data, the shortest frames with the
# per-value predictor, and single K without the stereo transform.
WRITER_SETTINGS = [({"predictor": 5}, ["-pr", "5"]),
                   ({"frame_size": 1000000}, ["-fr", "1000000"]),
                   ({"frame_size": 64, "predictor": 4}, ["-fr", "64", "-pr", "4"]),
                   ({"encoder": 1, "predictor": 2, "stereo": False}, ["-en", "1", "-pr", "2", "-ns"])]


@pytest.fixture(scope="session")
def program_bytes(session_program):
    """The program's .tvo of an input (None when it gives up), once a setting."""
    cache = {}

    def get(name, data, options):
        key = (name, len(data), tuple(options))
        if key not in cache:
            cache[key] = session_program.compress(data, options)
        return cache[key]
    return get


def split(data, blocksize, rng):
    """data in blocks of `blocksize` frames, or of random sizes after an empty one."""
    if blocksize != "random":
        return [data[i:i + blocksize] for i in range(0, len(data), blocksize)]
    blocks, start = [data[:0]], 0
    while start < len(data):
        n = int(rng.integers(0, 10000))
        blocks.append(data[start:start + n])
        start += n
    return blocks


@pytest.mark.parametrize("blocksize", [1, 3, 4096, "random"])
@pytest.mark.parametrize("case", WRITER_SETTINGS, ids=settings_id)
def test_writer_blocks_give_the_program_bytes(blocksize, case, program_bytes, tmp_path):
    settings, options = case
    rng = np.random.default_rng(24)
    inputs = [(p.name, read_wav(p)) for p in RECORDINGS] + list(signals().items())
    if blocksize in (1, 3):  # a Python call a block: a part of each input
        inputs = [(name, data[:20000 * blocksize]) for name, data in inputs]
    for name, data in inputs:
        want = program_bytes(name, data, options)
        if want is None:
            assert len(tolvo.compress(data, **settings)) > data.nbytes, name
            want = tolvo.compress(data, **settings)
        path = tmp_path / f"{name}.tvo"
        with tolvo.Writer(path, **settings) as f:
            for block in split(data, blocksize, rng):
                f.write(block)
            assert f.frames == len(data) and not f.closed
        assert f.closed and path.read_bytes() == want, name
        assert np.array_equal(np.concatenate(list(tolvo.blocks(path, 5000))), data)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{name}.tvo" for name, _ in inputs)


def test_writer_refusals_leave_it_open(music, tmp_path):
    """A block of another dtype or shape is refused whole; the file goes on."""
    path = tmp_path / "w.tvo"
    f = tolvo.Writer(path)
    f.write(music[:1000])
    for bad, error in [(music[:10].astype(np.float32), TypeError), (music[:10, :1], ValueError),
                       (music[:10].tolist(), TypeError)]:
        with pytest.raises(error):
            f.write(bad)
    f.write(music[1000:3000])
    assert "3000 frames" in repr(f) and not path.exists()
    f.close()
    assert "closed" in repr(f) and path.read_bytes() == tolvo.compress(music[:3000])
    with pytest.raises(ValueError):
        f.write(music[:10])
    f.close()  # again: nothing
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.tvo"]


def leave_by_exception(path, data):
    with tolvo.Writer(path) as f:
        f.write(data[:5000])
        raise LookupError("a caller's own error")


def interrupt(path, data):
    with tolvo.Writer(path) as f:
        f.write(data[:5000])
        signal.raise_signal(signal.SIGINT)  # Ctrl-C: KeyboardInterrupt from the default handler
        f.write(data[5000:])


def drop_unclosed(path, data):
    f = tolvo.Writer(path)
    f.write(data[:5000])
    del f
    gc.collect()
    raise LookupError("dropped")


def fill_the_disk(path, data, how):
    """Files may not pass 64 KiB: writes past that fail (EFBIG)."""
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, limits[1]))
    try:
        how(path, data)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)


# name, what fails, the exception it raises
WRITER_FAULTS = [
    ("an exception in the with block", leave_by_exception, LookupError),
    ("Ctrl-C", interrupt, KeyboardInterrupt),
    ("dropped unclosed", drop_unclosed, LookupError),
    ("disk full, write", lambda p, d: fill_the_disk(p, d, tolvo.write), OSError),
    ("disk full, Writer", lambda p, d: fill_the_disk(p, d, write_in_blocks), OSError),
]


@pytest.mark.parametrize("case", WRITER_FAULTS, ids=lambda c: c[0])
def test_a_failed_writer_leaves_the_target_as_it_was(case, music, tmp_path):
    name, fault, error = case
    path = tmp_path / "song.tvo"
    path.write_bytes(b"old")
    path.chmod(0o640)
    data = np.tile(music, (1 + 200000 // len(music), 1))
    with pytest.raises(error) as e:
        fault(path, data)
    if error is OSError:
        assert e.value.filename == os.fspath(path)
    assert path.read_bytes() == b"old" and path.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["song.tvo"]


def test_a_writer_onto_a_folder_fails_at_close(music, tmp_path):
    """The rename fails; the folder stays as it was, no temporary is left."""
    (tmp_path / "folder.tvo").mkdir()
    (tmp_path / "folder.tvo" / "inside").write_bytes(b"kept")
    f = tolvo.Writer(tmp_path / "folder.tvo")
    f.write(music[:1000])
    with pytest.raises(IsADirectoryError) as e:
        f.close()
    assert e.value.filename == str(tmp_path / "folder.tvo") and f.closed
    assert (tmp_path / "folder.tvo" / "inside").read_bytes() == b"kept"
    assert [p.name for p in tmp_path.iterdir()] == ["folder.tvo"]


CONVERT = """
import resource, sys
import numpy as np
import tolvo

frames, folder, memory = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_AS, (memory, memory))


def audio():
    rng = np.random.default_rng(5)
    for start in range(0, frames, 65536):
        steps = rng.integers(-40, 41, (min(65536, frames - start), 2), dtype=np.int16)
        yield np.cumsum(steps, axis=0, dtype=np.int16)


with tolvo.Writer(f"{folder}/source.tvo") as f:
    for block in audio():
        f.write(block)
with tolvo.Writer(f"{folder}/copy.tvo", predictor=3, frame_size=4096) as f:
    for block in tolvo.blocks(f"{folder}/source.tvo", 100000):
        f.write(block)
assert tolvo.info(f"{folder}/copy.tvo").frames == frames
blocks = zip(audio(), tolvo.blocks(f"{folder}/source.tvo"), tolvo.blocks(f"{folder}/copy.tvo"))
assert all(np.array_equal(a, b) and np.array_equal(a, c) for a, b, c in blocks)
# The peak of this process's own memory (ru_maxrss starts at the parent's).
print(next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""


def test_blocks_and_writer_convert_a_file_larger_than_memory(tmp_path, capsys):
    """400 MB of PCM through a process of 256 MiB of address space, and its
    peak memory that of 4 MB."""
    memory = 256 << 20
    peaks = {}
    for frames in (1 << 20, 100 << 20):
        folder = tmp_path / str(frames)
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", CONVERT, str(frames), str(folder), str(memory)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        assert done.returncode == 0, done.stdout
        peaks[frames] = int(done.stdout)
    assert (100 << 20) * 4 > memory
    small = tmp_path / str(1 << 20)
    data = tolvo.read(small / "source.tvo")[0]
    assert (small / "copy.tvo").read_bytes() == tolvo.compress(data, predictor=3, frame_size=4096)
    assert peaks[100 << 20] - peaks[1 << 20] < 8 << 20
    with capsys.disabled():
        print(f"\nconverting 4 MB: peak RSS {peaks[1 << 20] / 2**20:.1f} MiB; "
              f"400 MB: {peaks[100 << 20] / 2**20:.1f} MiB")


# ---- refusals before any coding -------------------------------------------------------

BAD_DATA = [
    ("float64", lambda d: d.astype(np.float64), TypeError),
    ("float32", lambda d: d.astype(np.float32), TypeError),
    ("int32", lambda d: d.astype(np.int32), TypeError),
    ("uint16", lambda d: d.astype(np.uint16), TypeError),
    ("int8", lambda d: d.astype(np.int8), TypeError),
    ("bool", lambda d: d > 0, TypeError),
    ("object", lambda d: d.astype(object), TypeError),
    ("a list", lambda d: d.tolist(), TypeError),
    ("bytes", lambda d: d.tobytes(), TypeError),
    ("None", lambda d: None, TypeError),
    ("interleaved 1-D", lambda d: d.reshape(-1), ValueError),
    ("mono column", lambda d: d[:, :1], ValueError),
    ("three channels", lambda d: np.concatenate([d, d[:, :1]], axis=1), ValueError),
    ("channels first", lambda d: d[:7].T, ValueError),
    ("3-D", lambda d: d[:, :, None], ValueError),
    ("a scalar", lambda d: np.int16(5), TypeError),
    ("0-D array", lambda d: np.array(5, np.int16), ValueError),
]

BAD_SETTINGS = [
    ({"encoder": 0}, ValueError), ({"encoder": 4}, ValueError),
    ({"predictor": -1}, ValueError), ({"predictor": 6}, ValueError),
    ({"k_history_size": 0}, ValueError), ({"k_history_size": 257}, ValueError),
    ({"frame_size": 63}, ValueError), ({"frame_size": 2 ** 31}, ValueError),
    ({"encoder": "3"}, TypeError), ({"predictor": 1.5}, TypeError), ({"frame_size": None}, TypeError),
    ({"level": 5}, TypeError), ({"threads": 0}, ValueError), ({"threads": 3}, ValueError),
    ({"threads": "2"}, TypeError),
]


@pytest.mark.parametrize("case", BAD_DATA, ids=lambda c: c[0])
def test_wrong_arrays_are_refused(case, music, tmp_path):
    name, make, error = case
    bad = make(music[:100].copy())
    with pytest.raises(error):
        tolvo.compress(bad)
    with pytest.raises(error):
        tolvo.write(tmp_path / "x.tvo", bad)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("case", BAD_SETTINGS, ids=lambda c: repr(c[0]))
def test_wrong_settings_are_refused(case, music, tmp_path):
    settings, error = case
    with pytest.raises(error):
        tolvo.compress(music[:100], **settings)
    with pytest.raises(error):
        tolvo.write(tmp_path / "x.tvo", music[:100], **settings)
    assert list(tmp_path.iterdir()) == []


def test_wrong_settings_are_refused_by_the_writer(music, tmp_path):
    for settings, error in BAD_SETTINGS:
        with pytest.raises(error):
            tolvo.Writer(tmp_path / "x.tvo", **settings)
    assert list(tmp_path.iterdir()) == []


def test_other_refusals(music, tmp_path):
    with pytest.raises(ValueError, match="44100"):
        tolvo.write(tmp_path / "x.tvo", music[:100], 48000)
    tolvo.write(tmp_path / "x.tvo", music[:100], 44100)
    for bad in (5, "TLVO", None, [1, 2]):
        with pytest.raises(TypeError):
            tolvo.decompress(bad)
    assert np.array_equal(tolvo.decompress(bytearray((tmp_path / "x.tvo").read_bytes())), music[:100])
    assert np.array_equal(tolvo.decompress(memoryview((tmp_path / "x.tvo").read_bytes())), music[:100])
    for threads, error in ((0, ValueError), (3, ValueError), (2.0, TypeError)):
        for call in (tolvo.decompress, tolvo.read, tolvo.Reader, lambda p, **k: list(tolvo.blocks(p, **k))):
            with pytest.raises(error):
                call((tmp_path / "x.tvo").read_bytes() if call is tolvo.decompress else tmp_path / "x.tvo",
                     threads=threads)


# ---- threads -------------------------------------------------------------------------


def test_threads_code_in_parallel(tmp_path, capsys):
    """Measured and printed, not asserted: the GIL is released while coding,
    so threads share the work. The results are checked."""
    if RECORDINGS:
        inputs = [read_wav(p) for p in RECORDINGS] * 3
    else:
        inputs = [np.tile(d, (40, 1)) for d in signals().values()] * 2
    workers = 2  # the cores this machine shares out

    def timed(run):
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            result = run()
            best = min(best, time.perf_counter() - start)
        return best, result

    serial_time, serial = timed(lambda: [tolvo.compress(d) for d in inputs])
    with ThreadPoolExecutor(workers) as pool:
        parallel_time, parallel = timed(lambda: list(pool.map(tolvo.compress, inputs)))
        paths = [tmp_path / f"{i}.tvo" for i in range(len(inputs))]
        for path, image in zip(paths, serial):
            path.write_bytes(image)
        read_serial_time, _ = timed(lambda: [tolvo.read(p) for p in paths])
        read_parallel_time, restored = timed(lambda: list(pool.map(tolvo.read, paths)))
    assert parallel == serial
    assert all(np.array_equal(r[0], d) for r, d in zip(restored, inputs))
    mb = sum(d.nbytes for d in inputs) / 1e6
    with capsys.disabled():
        print(f"\n{len(inputs)} arrays, {mb:.1f} MB of PCM, {workers} threads, {os.cpu_count()} processors:"
              f"\n  compress: serial {serial_time:.3f} s ({mb / serial_time:.0f} MB/s), "
              f"threads {parallel_time:.3f} s ({mb / parallel_time:.0f} MB/s), "
              f"{serial_time / parallel_time:.2f}x"
              f"\n  read:     serial {read_serial_time:.3f} s ({mb / read_serial_time:.0f} MB/s), "
              f"threads {read_parallel_time:.3f} s ({mb / read_parallel_time:.0f} MB/s), "
              f"{read_serial_time / read_parallel_time:.2f}x")


@pytest.mark.parametrize("case", [SETTINGS[0], SETTINGS[-1], WRITER_SETTINGS[2], WRITER_SETTINGS[3]],
                         ids=settings_id)
def test_two_threads_give_the_bytes_of_one(case, tmp_path):
    """On every coding function: the library's second thread changes no byte."""
    settings = case[0]
    if RECORDINGS:  # long enough for the coding to be spread over the threads
        data = np.concatenate([read_wav(p) for p in RECORDINGS])
    else:
        data = np.tile(signals()["sine-left-noise-right"], (100, 1))
    one = tolvo.compress(data, **settings)
    assert tolvo.compress(data, threads=2, **settings) == one
    tolvo.write(tmp_path / "w.tvo", data, threads=2, **settings)
    write_in_blocks(tmp_path / "b.tvo", data, 10000, threads=2, **settings)
    assert (tmp_path / "w.tvo").read_bytes() == one and (tmp_path / "b.tvo").read_bytes() == one
    assert np.array_equal(tolvo.decompress(one, threads=2), data)
    assert np.array_equal(tolvo.read(tmp_path / "w.tvo", threads=2)[0], data)
    assert np.array_equal(np.concatenate(list(tolvo.blocks(tmp_path / "w.tvo", 7000, threads=2))), data)


@pytest.mark.parametrize("case", STREAM_FAULTS, ids=lambda c: c[0])
def test_two_threads_fail_as_one(case, music, tmp_path):
    name, damage, cls = case
    path = tmp_path / "damaged.tvo"
    path.write_bytes(damage(tolvo.compress(music)))
    for threads in (1, 2):
        with pytest.raises(cls):
            tolvo.decompress(path.read_bytes(), threads=threads)
        with tolvo.Reader(path, threads=threads) as f:
            with pytest.raises(cls):
                list(f.blocks(4096))


def test_a_reader_shared_by_threads_stays_sound(music_tvo, music):
    """Two threads reading one Reader: each read is whole, or refused while
    the other's runs; together they get every block of the file once."""
    f = tolvo.Reader(music_tvo)
    got, refused = [], []

    def reader():
        while True:
            try:
                block = f.read(4096)
            except RuntimeError:
                refused.append(1)
                continue
            if len(block) == 0:
                return
            got.append(block.tobytes())

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    want = [music[i:i + 4096].tobytes() for i in range(0, len(music), 4096)]
    assert sorted(got) == sorted(want)
