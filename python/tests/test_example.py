# SPDX-License-Identifier: Apache-2.0
"""The example in examples/python runs against the simulator as a user would run it."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "diag_request.py"


def run(*args):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=60
    )


def test_the_example_prints_the_answer_and_the_unsolicited_packages(make_sim, link):
    sim = make_sim("--unsolicited", 50, pty=link == "pty")
    where = ["--serial", sim.where] if link == "pty" else ["--tcp", sim.where]
    result = run(*where, "--type", "0x3B", "--watch", "0.3")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].startswith("answer: DiagPackage(sn=0, length=12, type=0x3B, subtype=0, ")
    assert "payload=01020304 (4 bytes)" in lines[0]
    unsolicited = [line for line in lines if line.startswith("unsolicited: DiagPackage(")]
    assert unsolicited and all("type=0xA0" in line for line in unsolicited)


def test_the_example_says_why_it_cannot_open(tmp_path):
    result = run("--serial", str(tmp_path / "ttyUSB9"))
    assert result.returncode == 1
    assert result.stderr == (
        f"open failed: [Errno 2] cannot open {tmp_path / 'ttyUSB9'} at 115200 baud: "
        "No such file or directory\n"
    )
