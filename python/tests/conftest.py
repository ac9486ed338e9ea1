"""The tolvo program as the reference for the bytes, and the signals coded.

TOLVO_PROGRAM names the program; TOLVO_AUDIO_DIR the folder of recordings
(tests that use them skip with a message when it is absent).
"""

import os
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

PROGRAM = os.environ.get("TOLVO_PROGRAM", "tolvo")
ROOT = Path(__file__).resolve().parents[2]
# The repository's recordings.
AUDIO_DIR = Path(os.environ.get("TOLVO_AUDIO_DIR") or ROOT / "tests" / "data")


def recordings():
    return sorted(AUDIO_DIR.glob("*.wav")) if AUDIO_DIR.is_dir() else []


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100)
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2)


def write_wav(path, data):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(np.ascontiguousarray(data, "<i2").tobytes())


def wav_with_pcm(path, pcm: bytes):
    """A canonical WAV file of any data length, an odd one too."""
    header = b"RIFF" + (36 + len(pcm)).to_bytes(4, "little") + b"WAVEfmt " + bytes.fromhex(
        "10000000 0100 0200 44ac0000 10b10200 0400 1000") + b"data" + len(pcm).to_bytes(4, "little")
    Path(path).write_bytes(header + pcm)


class Program:
    """The tolvo program in a folder of its own."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)

    def run(self, *args):
        done = subprocess.run([PROGRAM, *args], cwd=self.folder, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        self.output = done.stdout
        return done

    def compress_wav(self, wav: Path, options=()):
        """The .tvo the program writes for a WAV file, or None when it refuses it."""
        copy = self.folder / "in.wav"
        copy.write_bytes(Path(wav).read_bytes())
        (self.folder / "in.tvo").unlink(missing_ok=True)
        done = self.run("-c", *options, "in.wav")
        return (self.folder / "in.tvo").read_bytes() if done.returncode == 0 else None

    def compress(self, data, options=()):
        write_wav(self.folder / "data.wav", data)
        return self.compress_wav(self.folder / "data.wav", options)

    def extract(self, image: bytes):
        """The PCM data the program restores, or None when it refuses the file."""
        (self.folder / "x.tvo").write_bytes(image)
        (self.folder / "x.wav").unlink(missing_ok=True)
        done = self.run("-x", "x.tvo")
        if done.returncode != 0:
            return None
        return (self.folder / "x.wav").read_bytes()[44:]


@pytest.fixture
def program(tmp_path):
    return Program(tmp_path / "program")


@pytest.fixture(scope="session")
def session_program(tmp_path_factory):
    return Program(tmp_path_factory.mktemp("program"))


def signals():
    """Generated signals: name -> int16 array (frames, 2)."""
    rng = np.random.default_rng(15)
    n = 20000
    t = np.arange(n)
    sine = (np.sin(2 * np.pi * 441 * t / 44100) * 12000).astype(np.int16)
    return {
        "silence": np.zeros((n, 2), np.int16),
        "plus-minus-one": np.stack([(t % 2) * 2 - 1, 1 - (t % 2) * 2], axis=1).astype(np.int16),
        "sine-left-noise-right": np.stack([sine, rng.normal(0, 300, n).astype(np.int16)], axis=1),
        "ramps": np.stack([(t * 7) % 65536 - 32768, 32767 - (t * 3) % 65536], axis=1).astype(np.int16),
        "one-frame": np.array([[1234, -4321]], np.int16),
        "three-frames": np.array([[0, 0], [-32768, 32767], [32767, -32768]], np.int16),
    }
