"""Lossless CD audio in .tvo files, for numpy.

    import tolvo
    data, rate = tolvo.read("song.tvo")       # int16 array (frames, 2), 44100
    tolvo.write("copy.tvo", data, predictor=3)
    with tolvo.Reader("long.tvo") as f, tolvo.Writer("long-pr3.tvo", predictor=3) as out:
        for block in f.blocks(65536):         # memory stays flat
            out.write(block)

Audio is always 16-bit stereo at 44100 Hz: an int16 array of shape
(frames, 2), left then right, as soundfile.read gives it with
dtype="int16". The coding settings are those of the tolvo program:
encoder (-en, 1 to 3), predictor (-pr, 0 to 5), k_history_size (-kh, 1 to
256), frame_size (-fr, 64 or more) and stereo (False is -ns); the same
settings give the same bytes as the program. threads=2 runs the entropy
coding on a second thread, for the same bytes.

Errors in a .tvo stream or header raise tolvo.Error, or rather one of its
subclasses NotTvoError, HeaderError, CorruptError and TruncatedError; code
is the library's status and str() its description. Files that cannot be
opened or written raise OSError naming the path given; arrays of another
dtype raise TypeError, of another shape ValueError, before anything is
coded.

Files are written under a temporary name in the target's folder, synced
and renamed into place: an existing file is replaced whole or not at all,
and keeps its permission bits; a new one gets 0o666 less the umask.

The GIL is released while coding, so threads code in parallel.

Unlike the program, compress and write do not give up on audio that codes
to more than its PCM size (a few signals do, some several times more): the
image is valid and restores the audio all the same.
"""

import contextlib
import os
import stat
import tempfile
from typing import Iterator, NamedTuple

from . import _tolvo
from ._tolvo import CorruptError, Error, HeaderError, NotTvoError, TruncatedError

__all__ = [
    "SAMPLERATE", "CHANNELS", "Error", "NotTvoError", "HeaderError", "CorruptError",
    "TruncatedError", "Info", "Reader", "Writer", "blocks", "compress", "decompress", "info",
    "read", "write",
]

__version__ = "1.0.0"
library_version = _tolvo.library_version

SAMPLERATE = 44100
CHANNELS = 2
_HEADER_BYTES = 24

_SETTINGS = """encoder : int, default 3
        How the Rice parameter follows the magnitudes: 1 one K for both
        channels, 2 one per channel, 3 per channel over a window (-en).
    predictor : int, default 5
        0 to 3 that polynomial order, 4 per value, 5 per frame (-pr).
    k_history_size : int, default 32
        The window of encoder 3, 1 to 256 (-kh).
    frame_size : int, default 1024
        16-bit values per frame, 64 to 2**31 - 1 (-fr).
    stereo : bool, default True
        Code the difference and the average of the channels (False is -ns).
    threads : {1, 2}, default 1
        2 runs the entropy coding on a second thread; the bytes are the same."""

_REFUSALS = """TypeError
        An array of another dtype, a setting of another type, an unknown
        keyword.
    ValueError
        An array of another shape or of more than 2**32 - 1 bytes, a
        setting out of range."""


def _documented(obj):
    obj.__doc__ = obj.__doc__.replace("{settings}", _SETTINGS).replace("{refusals}", _REFUSALS)
    return obj


@contextlib.contextmanager
def _naming(path):
    """OSErrors raised inside name `path`, the caller's, not a temporary's."""
    try:
        yield
    except OSError as e:
        if e.errno is not None:
            e.filename, e.filename2 = os.fspath(path), None
        raise


def _umask() -> int:
    """The process's umask, read where Linux shows it, so that no other
    thread sees it changed; elsewhere set and put back."""
    with contextlib.suppress(OSError, ValueError), open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@_documented
def compress(data, **settings) -> bytes:
    """The .tvo image of an array of frames.

    Parameters
    ----------
    data : numpy.ndarray
        int16, shape (frames, 2), left then right, in any byte order and
        memory layout.
    {settings}

    Returns
    -------
    bytes
        The whole image: the program's bytes for the same settings.

    Raises
    ------
    {refusals}
    """
    return _tolvo.compress(data, **settings)


def decompress(data, *, threads: int = 1):
    """The audio of a .tvo image.

    Parameters
    ----------
    data : bytes-like
        The whole image; bytes after its closing word are ignored.
    threads : {1, 2}, default 1
        2 runs the entropy decoding on a second thread.

    Returns
    -------
    numpy.ndarray
        int16, shape (frames, 2). A last pair that the data only partly
        covers (possible in files the program made from WAV files of odd
        length) comes whole, completed with the zeros it was coded with.

    Raises
    ------
    Error
        The image is refused: NotTvoError, HeaderError, CorruptError or
        TruncatedError.
    TypeError
        data is not bytes-like.
    """
    return _tolvo.decompress(data, threads=threads)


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
        return {
            "encoder": self.encoder,
            "predictor": self.predictor,
            "k_history_size": self.k_history_size,
            "frame_size": self.frame_size,
            "stereo": self.stereo,
        }


def info(path) -> Info:
    """The header of a .tvo file.

    Parameters
    ----------
    path : str, bytes or os.PathLike

    Returns
    -------
    Info
        Its length (frames, pcm_bytes, duration) and coding settings.

    Raises
    ------
    OSError
        The file cannot be opened or read.
    Error
        The header is refused: NotTvoError, HeaderError or TruncatedError.
    """
    with open(path, "rb") as f, _naming(path):
        return Info(**_tolvo.read_header(f.read(_HEADER_BYTES)))


class Reader:
    """A .tvo file decoded a block at a time, for files larger than memory.

        with tolvo.Reader("song.tvo") as f:
            for block in f.blocks(65536):
                ...

    Parameters
    ----------
    path : str, bytes or os.PathLike
    threads : {1, 2}, default 1
        2 runs the entropy decoding on a second thread.

    Attributes
    ----------
    info : Info
        The header.

    Raises
    ------
    OSError
        The file cannot be opened or read.
    Error
        The header is refused (NotTvoError, HeaderError, TruncatedError);
        a damaged stream raises its error from read, then again from every
        later read.
    """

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
        self.info = Info(**self._decoder.header)

    @property
    def frames(self) -> int:
        return self._decoder.frames

    @property
    def samplerate(self) -> int:
        return SAMPLERATE

    @property
    def channels(self) -> int:
        return CHANNELS

    @property
    def position(self) -> int:
        """Frames read so far."""
        return self._decoder.position

    @property
    def closed(self) -> bool:
        return self._file.closed

    def read(self, frames: int = -1):
        """The next frames.

        Parameters
        ----------
        frames : int, default -1
            How many; all that remain when negative.

        Returns
        -------
        numpy.ndarray
            int16, shape (n, 2); n is smaller only at the end. A last pair
            that the data only partly covers comes whole, completed with
            the zeros it was coded with.

        Raises
        ------
        Error
            The stream is damaged: CorruptError or TruncatedError.
        ValueError
            The reader is closed.
        RuntimeError
            Another thread's read of this reader is running.
        """
        if self.closed:
            raise ValueError("read from a closed tolvo.Reader")
        with _naming(self.name):
            return self._decoder.read(frames)

    def blocks(self, blocksize: int = 65536) -> Iterator:
        """The remaining frames, as read(blocksize) gives them.

        Parameters
        ----------
        blocksize : int, default 65536

        Yields
        ------
        numpy.ndarray
            int16, shape (blocksize, 2), the last one shorter.
        """
        if blocksize < 1:
            raise ValueError(f"blocksize must be 1 or more, not {blocksize}")
        while self.position < self.frames:
            yield self.read(blocksize)

    def __iter__(self):
        return self.blocks()

    def close(self) -> None:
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

        with tolvo.Writer("song.tvo", predictor=3) as f:
            for block in blocks:
                f.write(block)

    The image goes to a temporary file in the target's folder. close codes
    the end, writes the header again with the length (which comes first in
    the file, before it is known), syncs the file and renames it into
    place: the file is then byte for byte the program's for the same audio
    and settings. An exception in the with block, a failed write or close,
    or a writer dropped unclosed leave the target as it was and no
    temporary.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write. An existing one keeps its permission bits; a new
        one gets 0o666 less the umask.
    {settings}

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

    @property
    def frames(self) -> int:
        """Frames written so far."""
        return self._encoder.frames

    @property
    def closed(self) -> bool:
        return self._file is None

    def write(self, block) -> None:
        """Codes a block of frames onto the file.

        Parameters
        ----------
        block : numpy.ndarray
            int16, shape (n, 2) for any n, in any byte order and layout.

        Raises
        ------
        TypeError, ValueError
            A block of another dtype or shape, or past the 2**32 - 1 bytes
            of PCM data a file holds: refused whole, the writer stays open.
            ValueError also when the writer is closed.
        RuntimeError
            Another thread's write of this writer is running.
        OSError
            The file cannot be written, named as `path`; the writer is then
            closed and the target left as it was.
        """
        if self._file is None:
            raise ValueError("write to a closed tolvo.Writer")
        try:
            with _naming(self.name):
                self._encoder.write(block, self._file.write)
        except (TypeError, ValueError, RuntimeError):
            raise  # refused before anything was coded
        except BaseException:
            self._discard()
            raise

    def close(self) -> None:
        """Ends the file and renames it into place; nothing when closed.

        Raises
        ------
        OSError
            The file cannot be written, synced or renamed, named as `path`;
            the target is then left as it was.
        """
        if self._file is not None:
            self._guarded(self._commit)
            self._file = None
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
        f.write(header)
        f.flush()
        os.fsync(f.fileno())
        f.close()
        os.replace(f.name, self._target)

    def _guarded(self, call, *args):
        """call(*args), discarding the file when it raises."""
        try:
            with _naming(self.name):
                return call(*args)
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
        The file to write. An existing one is replaced whole or not at all
        and keeps its permission bits; a new one gets 0o666 less the umask.
    data : numpy.ndarray
        int16, shape (frames, 2), left then right, in any byte order and
        memory layout.
    samplerate : int, default 44100
        The only rate a .tvo file holds.
    {settings}

    Raises
    ------
    OSError
        The file cannot be written, named as `path`; the target is then left
        as it was.
    {refusals}
        ValueError also for a samplerate other than 44100.
    """
    if samplerate != SAMPLERATE:
        raise ValueError(f"a .tvo file holds 44100 Hz audio, not {samplerate} Hz")
    with Writer(path, **settings) as f:
        f.write(data)


def read(path, *, threads: int = 1):
    """The audio of a .tvo file, as soundfile.read(path, dtype="int16") gives
    a WAV file's.

    Parameters
    ----------
    path : str, bytes or os.PathLike
    threads : {1, 2}, default 1
        2 runs the entropy decoding on a second thread.

    Returns
    -------
    data : numpy.ndarray
        int16, shape (frames, 2), as Reader.read gives it.
    samplerate : int
        44100.

    Raises
    ------
    OSError
        The file cannot be opened or read.
    Error
        The file is refused: NotTvoError, HeaderError, CorruptError or
        TruncatedError.
    """
    with Reader(path, threads=threads) as f:
        return f.read(), SAMPLERATE


def blocks(path, blocksize: int = 65536, *, threads: int = 1) -> Iterator:
    """The audio of a .tvo file a block at a time, as soundfile.blocks
    yields a WAV file's.

    Parameters
    ----------
    path : str, bytes or os.PathLike
    blocksize : int, default 65536
    threads : {1, 2}, default 1
        2 runs the entropy decoding on a second thread.

    Yields
    ------
    numpy.ndarray
        int16, shape (blocksize, 2), the last one shorter.

    Raises
    ------
    As read.
    """
    with Reader(path, threads=threads) as f:
        yield from f.blocks(blocksize)
