"""Compressing a collection larger than one machine, one file a task.

    import distributed, tolvo.distributed
    client = distributed.Client("scheduler-host:8786")
    paths = [...]                                   # WAV files the workers can open
    lines = client.gather(client.map(tolvo.distributed.convert, paths))
    with open("MANIFEST", "w") as f:               # tolvo -t -m MANIFEST checks it
        f.writelines(lines)

convert is an ordinary function: any engine that maps a function over
paths runs it (Dask's distributed scheduler, concurrent.futures, a
multiprocessing pool). It gives each file what the tolvo program gives
it: the same .tvo bytes for the same settings, written under a temporary
name beside the output, synced, decoded back from the disk and compared
with the WAV's PCM data, and only then renamed into place; an existing
output is replaced whole or not at all. It returns the file's manifest
line, the MD5 of its PCM data in md5sum's format, as tolvo -c -m LIST
writes it.
"""

import hashlib
import os
import tempfile
from pathlib import Path

import numpy as np

import tolvo

__all__ = ["convert", "read_wav_pcm"]

_PCM_GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def read_wav_pcm(path) -> bytes:
    """The PCM data of a WAV file as the program reads it.

    16-bit stereo 44100 Hz PCM (plain, or extensible with the PCM
    sub-format); chunks before the data are skipped; a data length of
    0xFFFFFFFF, or 0 with a RIFF length of 0 or 0xFFFFFFFF (as a writer into
    a pipe leaves them), means the data runs to the end of the file.
    Raises ValueError for any other file.
    """
    data = Path(path).read_bytes()
    if data[:4] != b"RIFF":
        raise ValueError(f"{path}: File does not contain a RIFF header!")
    if data[8:12] != b"WAVE":
        raise ValueError(f"{path}: File does not contain a WAVE Header!")
    riff_length = int.from_bytes(data[4:8], "little")
    at, fmt = 12, None
    while at + 8 <= len(data):
        chunk_id, length = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        body = at + 8
        if chunk_id == b"fmt ":
            fmt = data[body:body + length]
        elif chunk_id == b"data":
            if fmt is None:
                break
            _check_format(path, fmt)
            unfilled = length == 0xFFFFFFFF or (length == 0 and riff_length in (0, 0xFFFFFFFF))
            if length == 0 and not unfilled:
                raise ValueError(f"{path}: WAV file contains NO PCM data!")
            end = len(data) if unfilled else body + length
            if end > len(data):
                raise ValueError(f"{path}: the data chunk is longer than the file")
            if end == body:
                raise ValueError(f"{path}: WAV file contains NO PCM data!")
            if end - body > 0xFFFFFFFF:
                raise ValueError(f"{path}: the PCM data is longer than 4 GiB, more than a .tvo file can hold")
            return data[body:end]
        at = body + length + (length & 1)
    if fmt is None:
        raise ValueError(f"{path}: Could not find the fmt chunk in the WAV header!")
    raise ValueError(f"{path}: Could not find the data chunk in the WAV header!")


def _check_format(path, fmt: bytes) -> None:
    if len(fmt) < 16:
        raise ValueError(f"{path}: WAV file contains non PCM data!")
    tag, channels = int.from_bytes(fmt[0:2], "little"), int.from_bytes(fmt[2:4], "little")
    rate, bits = int.from_bytes(fmt[4:8], "little"), int.from_bytes(fmt[14:16], "little")
    pcm = tag == 1 or (tag == 0xFFFE and len(fmt) >= 40 and fmt[24:26] == b"\x01\x00"
                       and fmt[26:40] == _PCM_GUID_TAIL)
    if not pcm:
        raise ValueError(f"{path}: WAV file contains non PCM data!")
    if channels != 2:
        raise ValueError(f"{path}: Tolvo can only compress stereo files.")
    if rate != 44100:
        raise ValueError(f"{path}: Tolvo can only compress 44100 hz WAV Files. This one is {rate} hz.")
    if bits != 16:
        raise ValueError(f"{path}: Tolvo can only compress 16 bit data files. This one is {bits} bits.")


def convert(path, output=None, **settings) -> str:
    """Compresses the WAV file `path` into `output` (default: beside it,
    .wav replaced by .tvo) and returns its manifest line.

    Settings are those of tolvo.compress (encoder, predictor,
    k_history_size, frame_size, stereo, threads).

    Raises ValueError for a WAV file the program refuses, for PCM data that
    is not whole stereo pairs (the array interface codes whole pairs only),
    and, as the program does, for audio that codes to more than its WAV
    file; OSError when a file cannot be read or written; tolvo.Error when
    the written file does not decode back to the same PCM data. On any of
    them nothing is left behind and an existing output is as it was.
    """
    path = Path(path)
    if output is None:
        if path.suffix != ".wav":
            raise ValueError(f"{path}: Tolvo can only compress files that end in a .wav!")
        output = path.with_suffix(".tvo")
    output = Path(output)
    pcm = read_wav_pcm(path)
    if len(pcm) % 4:
        raise ValueError(f"{path}: the PCM data is not whole stereo pairs")
    image = tolvo.compress(np.frombuffer(pcm, "<i2").reshape(-1, 2), **settings)
    wav_size = max(path.stat().st_size, 44 + len(pcm))
    if len(image) > wav_size:
        raise ValueError(f"{path} does not compress: the .tvo outgrew the WAV file. The WAV file is kept.")

    source = path.stat()
    fd, temp = tempfile.mkstemp(prefix="." + output.name[:200] + ".", dir=output.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
            f.flush()
            # The permission bits and times of the WAV, as the program gives them.
            os.fchmod(f.fileno(), source.st_mode & 0o777)
            os.utime(f.fileno(), ns=(source.st_atime_ns, source.st_mtime_ns))
            os.fsync(f.fileno())
        # Decoded from the disk, not from memory: what was written is checked.
        restored = tolvo.decompress(Path(temp).read_bytes())
        if restored.tobytes() != pcm:
            raise tolvo.Error(f"{output} does not restore the PCM data exactly!")
        os.replace(temp, output)
    except BaseException:
        with _suppress_missing():
            os.unlink(temp)
        raise
    folder = os.open(output.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)
    return f"{hashlib.md5(pcm).hexdigest()}  {os.fspath(output)}\n"


class _suppress_missing:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, FileNotFoundError)
