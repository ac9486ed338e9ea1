"""Lossless CD audio in .tvo files, for numpy.

    import tolvo
    data, rate = tolvo.read("song.tvo")       # int16 array (frames, 2), 44100
    tolvo.write("copy.tvo", data, predictor=3)

Audio is always 16-bit stereo at 44100 Hz: an int16 array of shape
(frames, 2), left then right, as soundfile.read gives it with
dtype="int16". The coding settings are those of the tolvo program:
encoder (-en, 1 to 3), predictor (-pr, 0 to 5), k_history_size (-kh, 1 to
256), frame_size (-fr, 64 or more) and stereo (False is -ns); the same
settings give the same bytes as the program.

Errors in a .tvo stream or header raise tolvo.Error, or rather one of its
subclasses NotTvoError, HeaderError, CorruptError and TruncatedError; code
is the library's status and str() its description. Files that cannot be
opened raise OSError; arrays of another dtype raise TypeError, of another
shape ValueError, before anything is coded.

The GIL is released while coding and while reading and writing files, so
threads code in parallel.

Unlike the program, compress and write do not give up on audio that codes
to more than its PCM size (a few signals do, some several times more): the
image is valid and restores the audio all the same.
"""

from typing import Iterator, NamedTuple

from . import _tolvo
from ._tolvo import (
    CorruptError,
    Error,
    HeaderError,
    NotTvoError,
    TruncatedError,
    compress,
    decompress,
    write,
)

__all__ = [
    "SAMPLERATE", "CHANNELS", "Error", "NotTvoError", "HeaderError", "CorruptError",
    "TruncatedError", "Info", "Reader", "blocks", "compress", "decompress", "info", "read",
    "write",
]

__version__ = "1.0.0"
library_version = _tolvo.library_version

SAMPLERATE = 44100
CHANNELS = 2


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
    """The header of a .tvo file: its length and coding settings."""
    return Info(**_tolvo.read_header(path))


class Reader:
    """A .tvo file decoded a block at a time, for files larger than memory.

        with tolvo.Reader("song.tvo") as f:
            for block in f.blocks(65536):
                ...

    A last pair that the data only partly covers (possible in files the
    program made from WAV files of odd length) comes as a whole frame,
    completed with the zeros it was coded with.
    """

    def __init__(self, path):
        self._reader = _tolvo._Reader(path)
        self.name = path
        self.info = Info(**self._reader.header)

    @property
    def frames(self) -> int:
        return self._reader.frames

    @property
    def samplerate(self) -> int:
        return SAMPLERATE

    @property
    def channels(self) -> int:
        return CHANNELS

    @property
    def position(self) -> int:
        """Frames read so far."""
        return self._reader.position

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def read(self, frames: int = -1):
        """The next `frames` frames (all that remain when negative), as an
        int16 array of shape (n, 2); n is smaller only at the end."""
        return self._reader.read(frames)

    def blocks(self, blocksize: int = 65536) -> Iterator:
        """The remaining frames in arrays of `blocksize` frames, the last
        one shorter."""
        if blocksize < 1:
            raise ValueError(f"blocksize must be 1 or more, not {blocksize}")
        while self.position < self.frames:
            yield self.read(blocksize)

    def __iter__(self):
        return self.blocks()

    def close(self) -> None:
        self._reader.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"{self.position} of {self.frames} frames"
        return f"<tolvo.Reader {self.name!r}, {state}>"


def read(path):
    """(data, 44100): the audio of a .tvo file as an int16 array of shape
    (frames, 2), as soundfile.read(path, dtype="int16") returns a WAV file."""
    with Reader(path) as f:
        return f.read(), SAMPLERATE


def blocks(path, blocksize: int = 65536) -> Iterator:
    """The audio of a .tvo file in arrays of `blocksize` frames, as
    soundfile.blocks yields them."""
    with Reader(path) as f:
        yield from f.blocks(blocksize)
