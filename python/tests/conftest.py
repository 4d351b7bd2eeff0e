# SPDX-License-Identifier: Apache-2.0
"""What the tests share: the device simulator (`pchan sim`) in its own process, and
waiting for a condition with a deadline."""

import json
import os
import pathlib
import selectors
import subprocess
import time

import pytest

PCHAN = os.environ.get("PC_PCHAN", "")
DATA_DIR = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data"


def wait_until(predicate, timeout=10.0, step=0.005):
    """Polls predicate until it is true or timeout seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def _read_line(stream, timeout):
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(timeout):
            return ""
    return stream.readline()


def start_pchan(*args):
    """pchan in its own process, and the JSON line in which it says where it listens."""
    if not PCHAN:
        pytest.fail("PC_PCHAN must name the pchan program (CTest sets it)")
    command = [PCHAN, *map(str, args)]
    process = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    line = _read_line(process.stdout, 30)
    if not line:
        process.kill()
        pytest.fail(f"pchan did not say where it listens: {command}")
    return process, json.loads(line)


class Sim:
    """pchan sim serving one host at a time over TCP or a pseudo-terminal."""

    def __init__(self, *args, pty=False, protocol="diag", port=0):
        link = ["--pty"] if pty else ["--tcp", str(port)]
        self.pty = pty
        self.process, self.listening = start_pchan(
            "sim", "--json", "--protocol", protocol, *link, *args
        )
        self.where = self.listening["where"]
        self._summary = None

    @property
    def host(self):
        return self.where.rsplit(":", 1)[0]

    @property
    def port(self):
        return int(self.where.rsplit(":", 1)[1])

    def open(self, channel):
        """Opens channel on this simulator's link and returns it."""
        if self.pty:
            return channel.open_serial(self.where, 115200)
        return channel.open_tcp(self.host, self.port)

    def stop(self):
        """Ends the simulator and gives its summary."""
        if self._summary is None:
            self.process.terminate()
            out, _ = self.process.communicate(timeout=30)
            lines = [json.loads(line) for line in out.splitlines() if line.strip()]
            summaries = [line for line in lines if line.get("kind") == "summary"]
            self._summary = summaries[-1] if summaries else {}
        return self._summary


@pytest.fixture
def make_sim():
    """make_sim(*args, pty=False, protocol="diag", port=0) starts a simulator, stopped after
    the test."""
    sims = []

    def make(*args, **kwargs):
        sim = Sim(*args, **kwargs)
        sims.append(sim)
        return sim

    yield make
    for sim in sims:
        sim.stop()


@pytest.fixture(params=["tcp", "pty"])
def link(request):
    """Runs a test once over TCP and once over a pseudo-terminal."""
    return request.param
