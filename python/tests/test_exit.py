# SPDX-License-Identifier: Apache-2.0
"""The interpreter exits cleanly with channels still open: callbacks firing, a thread in
a request, a thread in packages(). Each case is a script in its own interpreter, whose
exit code and standard error are checked."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import sys, threading
import protochan
host, port = sys.argv[1], int(sys.argv[2])
channel = protochan.DiagChannel().open_tcp(host, port)
"""

SCRIPTS = {
    "busy": """
        called = threading.Event()
        answered = threading.Event()
        channel.on_event(lambda event: None)
        channel.on_package(lambda package: (sum(range(100)), called.set()))

        def ask():
            while True:
                try:
                    channel.request(0x3B, payload=b"x", timeout=1)
                    answered.set()
                except protochan.Error:
                    pass

        def take():
            for package in channel.packages():
                pass

        threading.Thread(target=ask, daemon=True).start()
        threading.Thread(target=take, daemon=True).start()
        assert called.wait(30) and answered.wait(30)
        print("ready", flush=True)
    """,
    "waiting": """
        started = threading.Event()

        def wait_for_ever():
            started.set()
            try:
                channel.request(0x3C, timeout=None)  # the simulator drops every answer
            except protochan.LinkClosedError:
                pass

        threading.Thread(target=wait_for_ever, daemon=True).start()
        assert started.wait(30)
        print("ready", flush=True)
    """,
    "unclosed-cycle": """
        channel.on_package(lambda package: channel.is_open)
        channel.on_event(lambda event: channel.close())
        other = protochan.BmChannel()
        other.on_event(lambda event: other)
        print("ready", flush=True)
    """,
}


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exit_with_a_channel_open_is_clean(make_sim, tmp_path, name):
    sim_args = ("--unsolicited", 1) if name != "waiting" else ("--drop-every", 1)
    sim = make_sim("--sessions", 3, *sim_args)
    script = tmp_path / f"{name}.py"
    script.write_text(PRELUDE + textwrap.dedent(SCRIPTS[name]))
    # A few runs: the exit races the channel's threads differently each time.
    for _ in range(3):
        result = subprocess.run(
            [sys.executable, str(script), sim.host, str(sim.port)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        assert result.stdout == "ready\n"
    # Each run's connection was closed: the simulator saw all three end, and ends too.
    assert sim.process.wait(timeout=60) == 0
    assert sim.stop()["connections"] == 3
