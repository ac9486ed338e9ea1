"""tolvo.distributed.convert mapped over paths on Dask's distributed
scheduler, a local cluster of worker processes on the loopback: every
output the program's bytes, every manifest line the program's, and a
refused file leaving nothing behind."""

import os
import shutil
import subprocess
from pathlib import Path

import distributed
import numpy as np
import pytest

import tolvo
from conftest import PROGRAM, recordings, wav_with_pcm, write_wav

SOURCE_PACKAGE = Path(__file__).resolve().parents[1] / "tolvo"


def _find_module():
    """tolvo.distributed from the package, or from the source tree where the
    package was built without it; workers are told the same."""
    if not (Path(tolvo.__file__).parent / "distributed.py").exists():
        tolvo.__path__.append(str(SOURCE_PACKAGE))
        return str(SOURCE_PACKAGE)
    return None


EXTRA_PATH = _find_module()
import tolvo.distributed  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, protocol="tcp") as cluster, \
            distributed.Client(cluster) as c:
        if EXTRA_PATH:
            def extend(path=EXTRA_PATH):
                import tolvo as package
                if path not in package.__path__:
                    package.__path__.append(path)
            c.run(extend)
        yield c


def program_outputs(files, folder):
    """The program's .tvo of each file, one run a file as a task runs, and
    the manifest lines it writes."""
    out = {}
    for wav in files:
        name = Path(wav).name
        shutil.copy(wav, folder / name)
        subprocess.run([PROGRAM, "-m", name + ".md5", name], cwd=folder, check=True)
        tvo = name[:-3] + "tvo"
        out[tvo] = ((folder / tvo).read_bytes(), (folder / (name + ".md5")).read_text())
    return out


def test_map_over_paths_gives_the_programs_files(client, tmp_path):
    songs = recordings()
    assert len(songs) == 8, "the recordings of tests/data"
    work, reference = tmp_path / "work", tmp_path / "reference"
    work.mkdir()
    reference.mkdir()
    # The recordings, and short generated files in the settings' edge cases.
    files = [shutil.copy(s, work / s.name) for s in songs]
    write_wav(work / "tiny.wav", np.array([[5, -5], [7, 9]], np.int16))
    wav_with_pcm(work / "unfilled.wav", np.arange(40000, dtype="<i2").tobytes())
    unfilled = bytearray((work / "unfilled.wav").read_bytes())
    unfilled[4:8] = unfilled[40:44] = b"\xff\xff\xff\xff"
    (work / "unfilled.wav").write_bytes(unfilled)
    files += [work / "tiny.wav", work / "unfilled.wav"]
    os.chmod(work / "tiny.wav", 0o640)

    expected = program_outputs(files, reference)
    lines = client.gather(client.map(tolvo.distributed.convert, [str(f) for f in files]))

    for wav, line in zip(files, lines):
        tvo = wav.with_suffix(".tvo")
        image, program_line = expected[tvo.name]
        assert tvo.read_bytes() == image, tvo.name
        assert line == program_line.replace(tvo.name, str(tvo)), tvo.name
        assert os.stat(tvo).st_mode & 0o777 == os.stat(wav).st_mode & 0o777
    assert sorted(p.name for p in work.iterdir()) == sorted([f.name for f in files] + [
        f.with_suffix(".tvo").name for f in files]), "a temporary file was left"

    # The lines are a manifest the program checks.
    (work / "MANIFEST").write_text("".join(lines))
    done = subprocess.run([PROGRAM, "-t", "-m", "MANIFEST"], cwd=work, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "".join(f"{f.with_suffix('.tvo')}: OK\n" for f in files)


def test_refused_files_leave_nothing(client, tmp_path):
    mono = tmp_path / "mono.wav"
    mono.write_bytes(b"RIFF" + (36 + 8).to_bytes(4, "little") + b"WAVEfmt " + bytes.fromhex(
        "10000000 0100 0100 44ac0000 88580100 0200 1000") + b"data" + (8).to_bytes(4, "little") + bytes(8))
    odd = tmp_path / "odd.wav"
    wav_with_pcm(odd, bytes(range(255)))
    # Full-scale pulses code to many times their size: refused as by the program.
    pulses = tmp_path / "pulses.wav"
    t = np.arange(100000)
    write_wav(pulses, np.repeat(np.where((t // 50) % 2 == 0, 32767, -32768).astype(np.int16)[:, None], 2, axis=1))
    existing = tmp_path / "pulses.tvo"
    existing.write_bytes(b"kept")
    futures = client.map(tolvo.distributed.convert, [str(mono), str(odd), str(pulses)])
    for future, message in zip(futures, ["Tolvo can only compress stereo files.", "not whole stereo pairs",
                                         "does not compress"]):
        with pytest.raises(ValueError, match=message):
            future.result()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mono.wav", "odd.wav", "pulses.tvo", "pulses.wav"]
    assert existing.read_bytes() == b"kept"
    refused = subprocess.run([PROGRAM, str(pulses)], capture_output=True, text=True)
    assert refused.returncode == 1 and "does not compress" in refused.stdout
