"""Lossless CD audio in .tvo files, for numpy.

    import tolvo
    data, rate = tolvo.read("song.tvo")       # int16 array (frames, 2), 44100
    tolvo.write("copy.tvo", data, predictor=3)
    with tolvo.Reader("long.tvo") as f, tolvo.Writer("long-pr3.tvo", predictor=3) as out:
        for block in f.blocks(65536):         # in flat memory
            out.write(block)

Audio is an int16 array of shape (frames, 2), left then right, at 44100 Hz,
as soundfile.read gives it with dtype="int16". The settings are the
program's options and give its bytes (but compress and write also code audio
that grows, as a few signals do). Damaged files raise tolvo.Error; files that
cannot be opened or written, OSError naming the path given. The GIL is
released while coding, so threads code in parallel.
"""

import contextlib
import io
import os
import stat
import tempfile
from typing import Iterator, NamedTuple

from . import _tolvo
from ._tolvo import CorruptError, Error, HeaderError, NotTvoError, TruncatedError

__all__ = ["SAMPLERATE", "CHANNELS", "Error", "NotTvoError", "HeaderError", "CorruptError", "TruncatedError",
           "Info", "Reader", "Writer", "blocks", "compress", "decompress", "info", "read", "write"]

__version__ = "1.0.0"
library_version = _tolvo.library_version

SAMPLERATE = 44100
CHANNELS = 2

_DOCS = {
    "{settings}": """encoder, predictor, k_history_size, frame_size : int, optional
        The program's -en (1 to 3, default 3), -pr (0 to 5, default 5), -kh
        (1 to 256, default 32) and -fr (64 to 2**31 - 1, default 1024).
    stereo : bool, default True
        False is the program's -ns.
    threads : {1, 2}, default 1
        2 runs the entropy coding on a second thread, for the same bytes.""",
    "{refusals}": """TypeError, ValueError
        An array not of int16 or not of shape (n, 2), over 2**32 - 1 bytes
        of PCM data, a setting of another type, out of range or unknown:
        refused before anything is coded.""",
    "{threads}": """threads : {1, 2}, default 1
        2 runs the entropy decoding on a second thread.""",
    "{frames}": """numpy.ndarray
        int16, shape (n, 2). A last pair that the data only partly covers
        comes whole, completed with the zeros it was coded with.""",
    "{files}": """An existing file is replaced whole or not at all and keeps its
        permission bits; a new one gets 0o666 less the umask.""",
}


def _documented(obj):
    for key, text in _DOCS.items():
        obj.__doc__ = obj.__doc__.replace(key, text)
    return obj


@contextlib.contextmanager
def _naming(path):
    """OSErrors raised inside name `path`, the caller's, not a temporary."""
    try:
        yield
    except OSError as e:
        if e.errno is not None:
            e.filename, e.filename2 = os.fspath(path), None
        raise


def _umask() -> int:
    """Read where Linux shows it, so that no other thread sees it changed."""
    with contextlib.suppress(OSError, ValueError, StopIteration), open("/proc/self/status") as f:
        return next(int(line.split()[1], 8) for line in f if line.startswith("Umask:"))
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@_documented
def compress(data, **settings) -> bytes:
    """The .tvo image of an array of frames.

    Parameters
    ----------
    data : numpy.ndarray
        int16, shape (frames, 2), in any byte order and memory layout.
    {settings}

    Returns
    -------
    bytes
        The whole image, the program's for the same settings.

    Raises
    ------
    {refusals}
    """
    encoder, image = _tolvo._Encoder(**settings), io.BytesIO()
    encoder.write(data, image.write)
    header = encoder.finish(image.write)
    image.seek(0)
    image.write(header)  # with the length, unknown when the header went first
    return image.getvalue()


@_documented
def decompress(data, *, threads: int = 1):
    """The audio of a .tvo image.

    Parameters
    ----------
    data : bytes-like
        The whole image; bytes after its closing word are ignored.
    {threads}

    Returns
    -------
    {frames}

    Raises
    ------
    Error, TypeError
        The image's NotTvoError, HeaderError, CorruptError or TruncatedError;
        data not bytes-like.
    """
    with memoryview(data) as view:
        return _tolvo._Decoder(io.BytesIO(data).read, view.nbytes, threads=threads).read()


class Info(NamedTuple):
    """The header of a .tvo file."""

    frames: int
    pcm_bytes: int  # the WAV data length; frames * 4 but for a partial last frame
    encoder: int
    predictor: int
    k_history_size: int
    frame_size: int  # as recorded: at most the data length
    stereo: bool
    header_version: int
    samplerate: int = SAMPLERATE
    channels: int = CHANNELS

    @property
    def duration(self) -> float:
        """Seconds."""
        return self.frames / self.samplerate

    @property
    def settings(self) -> dict:
        """The coding settings, as keyword arguments of write and compress."""
        names = "encoder", "predictor", "k_history_size", "frame_size", "stereo"
        return {name: getattr(self, name) for name in names}


def info(path) -> Info:
    """The header of a .tvo file.

    Parameters
    ----------
    path : str, bytes or os.PathLike

    Returns
    -------
    Info
        The length (frames, pcm_bytes, duration) and the coding settings.

    Raises
    ------
    OSError, Error
        The file cannot be read; its header is refused.
    """
    with Reader(path) as f:
        return f.info


@_documented
class Reader:
    """A .tvo file decoded a block at a time, for files larger than memory.

    Parameters
    ----------
    path : str, bytes or os.PathLike
    {threads}

    Attributes
    ----------
    info : Info
    frames, position : int
        Frames in the file, and read so far.

    Raises
    ------
    OSError, Error
        The file cannot be read; its header is refused.
    """

    samplerate = SAMPLERATE
    channels = CHANNELS

    def __init__(self, path, *, threads: int = 1):
        self.name = path
        self._file = open(path, "rb")
        try:
            with _naming(path):
                st = os.fstat(self._file.fileno())
                size = st.st_size if stat.S_ISREG(st.st_mode) else -1
                self._decoder = _tolvo._Decoder(self._file.read, size, threads=threads)
        except BaseException:
            self._file.close()
            raise
        self.info = Info(*self._decoder.header)

    frames = property(lambda self: self._decoder.frames)
    position = property(lambda self: self._decoder.position)
    closed = property(lambda self: self._file.closed)

    def read(self, frames: int = -1):
        """The next `frames` frames (all that remain when negative), as an
        int16 array of shape (n, 2), n smaller only at the end.

        Raises
        ------
        Error, ValueError, RuntimeError
            A damaged stream's CorruptError or TruncatedError, again on every
            later read; a closed reader; another thread's read running.
        """
        if self.closed:
            raise ValueError("read from a closed tolvo.Reader")
        with _naming(self.name):
            return self._decoder.read(frames)

    def blocks(self, blocksize: int = 65536) -> Iterator:
        """The remaining frames in arrays of `blocksize`, the last one shorter."""
        if blocksize < 1:
            raise ValueError(f"blocksize must be 1 or more, not {blocksize}")
        while self.position < self.frames:
            yield self.read(blocksize)

    def __iter__(self):
        return self.blocks()

    def close(self) -> None:
        self._decoder.close()
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"{self.position} of {self.frames} frames"
        return f"<tolvo.Reader {self.name!r}, {state}>"


@_documented
class Writer:
    """A .tvo file written a block at a time, for audio larger than memory.

    The image goes to a temporary file in the target's folder; close ends it,
    writes the header again with the length, syncs it and renames it into
    place: the program's bytes for the same audio and settings. An exception
    in the with block, a failed write or close, or a writer dropped unclosed
    leave the target as it was and no temporary.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        {files}
    {settings}

    Attributes
    ----------
    frames : int
        Frames written so far.

    Raises
    ------
    OSError
        The temporary cannot be made, named as `path`.
    {refusals}
    """

    def __init__(self, path, **settings):
        self.name = path
        self._file = None
        self._encoder = _tolvo._Encoder(**settings)
        self._target = os.fsdecode(path)
        folder, base = os.path.split(self._target)
        with _naming(path):
            try:
                mode = os.stat(self._target).st_mode & 0o777
            except OSError:
                mode = 0o666 & ~_umask()
            self._file = tempfile.NamedTemporaryFile(dir=folder or os.curdir, prefix=f".{base}.", delete=False)
        self._guarded(os.fchmod, self._file.fileno(), mode)

    frames = property(lambda self: self._encoder.frames)
    closed = property(lambda self: self._file is None)

    def write(self, block) -> None:
        """Codes a block, an int16 array of shape (n, 2) for any n.

        Raises
        ------
        TypeError, ValueError, RuntimeError
            A block of another dtype or shape or past 2**32 - 1 bytes of PCM
            data, a closed writer, another thread's write running: refused.
        OSError
            The file cannot be written, named as `path`: the writer closes,
            leaving the target as it was.
        """
        if self._file is None:
            raise ValueError("write to a closed tolvo.Writer")
        self._guarded(self._encoder.write, block, self._file.write)

    def close(self) -> None:
        """Ends the file and renames it into place; nothing once closed.

        Raises
        ------
        OSError
            The file cannot be written, synced or renamed, named as `path`.
        """
        if self._file is not None:
            self._guarded(self._commit)
            self._file = None
            self._encoder.close()
            with contextlib.suppress(OSError):  # some file systems cannot sync a folder
                folder = os.open(os.path.dirname(self._target) or os.curdir, os.O_RDONLY)
                try:
                    os.fsync(folder)
                finally:
                    os.close(folder)

    def _commit(self):
        f = self._file
        header = self._encoder.finish(f.write)
        f.seek(0)
        f.write(header)  # with the length, unknown when the header went first
        f.flush()
        os.fsync(f.fileno())
        f.close()
        os.replace(f.name, self._target)

    def _guarded(self, call, *args):
        """call(*args); a failure discards the file, a refusal does not."""
        try:
            with _naming(self.name):
                return call(*args)
        except (TypeError, ValueError, RuntimeError):
            raise  # refused before anything was done
        except BaseException:
            self._discard()
            raise

    def _discard(self):
        f, self._file = self._file, None
        if f is not None:
            with contextlib.suppress(OSError):
                f.close()
            with contextlib.suppress(OSError):
                os.unlink(f.name)
            self._encoder.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self._discard()

    def __del__(self):
        self._discard()

    def __repr__(self):
        state = "closed" if self.closed else f"{self.frames} frames"
        return f"<tolvo.Writer {self.name!r}, {state}>"


@_documented
def write(path, data, samplerate: int = SAMPLERATE, **settings) -> None:
    """Writes an array of frames as a .tvo file, as Writer does.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        {files}
    data : numpy.ndarray
        int16, shape (frames, 2), in any byte order and memory layout.
    samplerate : int, default 44100
        The only rate a .tvo file holds; any other is a ValueError.
    {settings}

    Raises
    ------
    OSError
        The file cannot be written, named as `path`; it is left as it was.
    {refusals}
    """
    if samplerate != SAMPLERATE:
        raise ValueError(f"a .tvo file holds 44100 Hz audio, not {samplerate} Hz")
    with Writer(path, **settings) as f:
        f.write(data)


@_documented
def read(path, *, threads: int = 1):
    """The audio of a .tvo file, as soundfile.read(path, dtype="int16")
    gives a WAV file's.

    Parameters
    ----------
    path : str, bytes or os.PathLike
    {threads}

    Returns
    -------
    data : {frames}
    samplerate : int
        44100.

    Raises
    ------
    OSError, Error
        As Reader and Reader.read.
    """
    with Reader(path, threads=threads) as f:
        return f.read(), SAMPLERATE


@_documented
def blocks(path, blocksize: int = 65536, *, threads: int = 1) -> Iterator:
    """The audio of a .tvo file a block at a time, as soundfile.blocks
    yields a WAV file's: arrays of int16 of shape (blocksize, 2), the last
    one shorter.

    Parameters
    ----------
    path : str, bytes or os.PathLike
    blocksize : int, default 65536
    {threads}

    Raises
    ------
    OSError, Error
        As Reader and Reader.read.
    """
    with Reader(path, threads=threads) as f:
        yield from f.blocks(blocksize)
