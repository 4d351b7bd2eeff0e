# SPDX-License-Identifier: Apache-2.0
"""Callbacks on the library's threads: they get the GIL, an exception in one is reported
and the channel goes on, one may close the channel or drop its last reference, and a
channel that its own callbacks refer to is still collected."""

import contextlib
import faulthandler
import gc
import sys
import threading
import weakref

import pytest

import protochan
from conftest import wait_until


@pytest.fixture(autouse=True)
def no_hang():
    # A deadlock fails the test with every thread's stack instead of hanging the suite.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def unraisable():
    """What reaches sys.unraisablehook inside the block (pytest puts its own hook in place
    for each test's call, so this one goes in there)."""
    reported = []
    previous = sys.unraisablehook
    sys.unraisablehook = reported.append
    try:
        yield reported
    finally:
        sys.unraisablehook = previous


def test_an_event_callback_that_raises_is_reported_and_the_channel_goes_on(make_sim):
    sim = make_sim()
    heard = []

    def broken(event):
        raise RuntimeError(f"broken on {event.name}")

    with unraisable() as reported, sim.open(protochan.DiagChannel()) as channel:
        channel.on_event(broken)
        channel.on_event(heard.append)
        channel.byte_order = "detect"
        channel.request(0)  # the probe's answer decides the order: an event
        assert wait_until(lambda: heard and reported)
        assert [e.code for e in heard] == [protochan.EVENT_ENDIAN_BIG]
        (report,) = reported
        assert report.exc_type is RuntimeError
        assert str(report.exc_value) == "broken on endian_big"
        assert report.object is broken
        assert channel.request(0x3B, payload=b"on").payload == b"on"


def test_a_package_callback_that_raises_is_reported_each_time(make_sim):
    sim = make_sim("--unsolicited", 2)
    seen = []

    def broken(package):
        raise ValueError(package.type)

    with unraisable() as reported, sim.open(protochan.DiagChannel()) as channel:
        channel.on_package(broken)
        channel.on_package(seen.append)
        assert wait_until(lambda: len(seen) >= 3 and len(reported) >= 3)
        assert all(r.exc_type is ValueError and r.object is broken for r in reported)
        assert channel.request(0x3B, payload=b"still").payload == b"still"
        assert channel.off_package(broken)
        count = len(reported)
        seen_now = len(seen)
        assert wait_until(lambda: len(seen) >= seen_now + 2)
        # Removed: it is called no more (one call may have been under way).
        assert len(reported) <= count + 1


def test_callbacks_are_registered_once_and_removed(make_sim):
    channel = protochan.DiagChannel()

    def callback(event):
        pass

    assert channel.on_event(callback) is callback
    assert channel.on_event(callback) is callback
    assert channel.off_event(callback) is True
    assert channel.off_event(callback) is False
    assert channel.off_package(callback) is False
    with pytest.raises(TypeError):
        channel.on_event(42)
    with pytest.raises(TypeError):
        channel.on_package("not callable")


@pytest.mark.parametrize(
    "kind, sim_args",
    [("event", ("--hang-up-after", 1)), ("package", ("--unsolicited", 1))],
)
def test_a_callback_may_close_the_channel(make_sim, kind, sim_args):
    # Events come on the receive thread, packages on the process thread.
    sim = make_sim(*sim_args)
    channel = sim.open(protochan.DiagChannel())
    closed = threading.Event()

    def close(_):
        channel.close()
        closed.set()

    getattr(channel, f"on_{kind}")(close)
    if kind == "event":
        channel.write(0x3B, condition=False)  # answered, then the device hangs up
    assert closed.wait(30)
    assert wait_until(lambda: not channel.is_open)
    with pytest.raises(protochan.LinkClosedError, match="not open"):
        channel.request(0x3B)


def test_close_from_python_while_callbacks_want_the_gil(make_sim):
    # Callbacks on the process thread wait for the GIL while close() waits for that
    # thread: close() lets the GIL go first.
    sim = make_sim("--unsolicited", 1, "--sessions", 20)
    calls = []
    channel = protochan.DiagChannel()
    channel.on_package(lambda package: calls.append(sum(range(200))))
    for _ in range(20):
        sim.open(channel)
        before = len(calls)
        assert wait_until(lambda: len(calls) > before + 2)
        channel.close()
    assert sim.stop()["connections"] == 20


def test_the_last_reference_may_go_inside_a_callback(make_sim):
    sim = make_sim("--unsolicited", 1, "--sessions", 1)
    holder = [sim.open(protochan.DiagChannel())]
    gone = weakref.ref(holder[0])
    dropped = threading.Event()

    def drop(package):
        holder.clear()  # the channel goes here, on its own process thread
        dropped.set()

    holder[0].on_package(drop)
    assert dropped.wait(30)
    assert wait_until(lambda: gone() is None)
    # The channel was closed on another thread: the simulator sees its host leave.
    sim.process.wait(timeout=30)
    assert sim.stop()["connections"] == 1


def test_a_channel_its_callbacks_refer_to_is_collected(make_sim):
    sim = make_sim("--sessions", 1)

    def make():
        channel = sim.open(protochan.DiagChannel())
        channel.on_event(lambda event: channel.link_state)
        channel.on_package(lambda package: channel.close())
        return weakref.ref(channel)

    gone = make()
    gc.collect()
    assert gone() is None
    sim.process.wait(timeout=30)
