# SPDX-License-Identifier: Apache-2.0
"""Every failure as the exception a caller tells it by, with its errno and its words."""

import builtins
import errno
import pickle
import socket
import threading

import pytest

import protochan
from conftest import wait_until


def test_the_exceptions_are_oserrors_of_their_kind():
    assert issubclass(protochan.Error, OSError)
    assert issubclass(protochan.TimeoutError, protochan.Error)
    assert issubclass(protochan.TimeoutError, builtins.TimeoutError)
    assert issubclass(protochan.LinkClosedError, protochan.Error)
    assert issubclass(protochan.LinkClosedError, ConnectionError)
    assert issubclass(protochan.OpenError, protochan.Error)
    assert not issubclass(protochan.OpenError, ConnectionError)
    assert str(protochan.Error(None, "words only")) == "words only"
    assert str(protochan.Error(errno.EPIPE, "with a code")) == "[Errno 32] with a code"


@pytest.fixture
def refused_port():
    """A port bound but not listening: connecting to it is refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


def test_a_refused_connect_is_an_open_error(refused_port):
    channel = protochan.DiagChannel()
    with pytest.raises(protochan.OpenError) as caught:
        channel.open_tcp("127.0.0.1", refused_port, timeout=2)
    error = caught.value
    target = f"127.0.0.1:{refused_port}"
    assert error.target == target
    assert error.errno == errno.ECONNREFUSED
    assert str(error) == f"[Errno {errno.ECONNREFUSED}] cannot open {target}: " + (
        error.strerror.rsplit(": ", 1)[-1])
    assert not channel.is_open


@pytest.mark.parametrize(
    "make_path, code",
    [
        (lambda tmp: tmp / "ttyUSB9", errno.ENOENT),
        (lambda tmp: tmp / "not-a-terminal", errno.ENOTTY),
    ],
    ids=["missing", "not-a-terminal"],
)
def test_a_serial_port_that_cannot_be_opened_says_why(tmp_path, make_path, code):
    (tmp_path / "not-a-terminal").write_text("plain file")
    path = str(make_path(tmp_path))
    with pytest.raises(protochan.OpenError) as caught:
        protochan.DiagChannel().open_serial(path, 115200)
    error = caught.value
    assert error.errno == code
    assert error.target == f"{path} at 115200 baud"
    reason = error.strerror.rsplit(": ", 1)[-1]
    assert str(error) == f"[Errno {code}] cannot open {path} at 115200 baud: {reason}"


# An errno that has a built-in class of its own (PEP 3151) makes the error one of those too,
# so that "except ConnectionRefusedError" works; the class still reads as ours.
def test_open_errors_are_the_builtin_class_of_their_errno(refused_port, tmp_path):
    with pytest.raises(ConnectionRefusedError) as refused:
        protochan.DiagChannel().open_tcp("127.0.0.1", refused_port, timeout=2)
    assert isinstance(refused.value, protochan.OpenError)
    assert type(refused.value).__name__ == "OpenError"
    assert repr(refused.value).startswith("OpenError(111, ")
    with pytest.raises(FileNotFoundError) as missing:
        protochan.DiagChannel().open_serial(str(tmp_path / "ttyUSB9"))
    assert isinstance(missing.value, protochan.OpenError)
    # No built-in class has ENOTTY: a plain OpenError.
    (tmp_path / "plain").write_text("x")
    with pytest.raises(protochan.OpenError) as plain:
        protochan.DiagChannel().open_serial(str(tmp_path / "plain"))
    assert type(plain.value) is protochan.OpenError
    # The classes are made once per kind, and an error pickles as what it is.
    again = pytest.raises(ConnectionRefusedError, protochan.DiagChannel().open_tcp, "127.0.0.1",
                          refused_port, timeout=2)
    assert type(again.value) is type(refused.value)
    copy = pickle.loads(pickle.dumps(refused.value))
    assert type(copy) is type(refused.value)
    assert (copy.errno, copy.strerror, copy.target) == (
        refused.value.errno, refused.value.strerror, refused.value.target)


def test_a_link_closed_by_the_device_is_a_broken_pipe(make_sim):
    sim = make_sim("--hang-up-after", 1, pty=True)
    with sim.open(protochan.DiagChannel()) as channel:
        channel.request(0x3B)
        with pytest.raises(BrokenPipeError) as caught:
            channel.request(0x3B, timeout=30)
        assert isinstance(caught.value, protochan.LinkClosedError)
        assert caught.value.link_state == protochan.EVENT_PEER_CLOSED


# The library takes a NUL for the end of a string: a host "127.0.0.1\0evil" would connect
# to 127.0.0.1 and be named with the NUL. Every string argument with one is refused.
@pytest.mark.parametrize(
    "call",
    [
        lambda: protochan.DiagChannel().open_tcp("127.0.0.1\x00evil", 5000),
        lambda: protochan.DiagChannel().open_tcp("localhost\x00", 5000),
        lambda: protochan.DiagChannel().open_serial("/dev/ttyS0\x00x"),
        lambda: protochan.DiagChannel().config_log(1, "/tmp/log\x00name"),
        lambda: protochan.DiagChannel(type_def="/tmp/t\x00.def"),
        lambda: setattr(protochan.DiagChannel(), "byte_order", "big\x00"),
        lambda: setattr(protochan.DiagCodec(), "header_byte_order", "little\x00"),
        lambda: protochan.DiagPackage(b"12345678", "big\x00"),
    ],
    ids=["host", "host-end", "path", "log", "type_def", "order", "codec-order", "package-order"],
)
def test_a_nul_in_a_string_argument_is_refused(call):
    with pytest.raises(ValueError):
        call()


def test_a_baud_rate_the_terminal_takes_opens_whatever_its_number(make_sim):
    # On Linux the terminal driver decides which rates it takes; a pseudo-terminal takes any.
    sim = make_sim(pty=True)
    with protochan.DiagChannel().open_serial(sim.where, 12345) as channel:
        assert channel.request(0x3B, payload=b"odd rate").payload == b"odd rate"


def test_opening_an_open_channel_is_refused(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        with pytest.raises(protochan.Error, match="already open") as caught:
            sim.open(channel)
        assert type(caught.value) is protochan.Error
        assert channel.request(0x3B, payload=b"still").payload == b"still"


@pytest.mark.parametrize(
    "call",
    [
        lambda ch: ch.open_tcp("127.0.0.1", 0),
        lambda ch: ch.open_tcp("127.0.0.1", 70000),
        lambda ch: ch.open_tcp("127.0.0.1", 5000, timeout=0),
        lambda ch: ch.open_serial("", 115200),
        lambda ch: ch.open_serial("/dev/ttyS0", 0),
        lambda ch: ch.read(-5),
        lambda ch: ch.read(1, timeout=-1),
        lambda ch: ch.request(0x100),
        lambda ch: ch.write(1, payload=bytes(70000)),
    ],
)
def test_bad_arguments_are_value_errors(call):
    with pytest.raises(ValueError):
        call(protochan.DiagChannel())


def test_no_answer_in_time_is_a_timeout_error(make_sim):
    sim = make_sim("--drop-every", 1)
    with sim.open(protochan.DiagChannel()) as channel:
        with pytest.raises(protochan.TimeoutError) as caught:
            channel.request(0x3B, timeout=0.1)
        error = caught.value
        assert isinstance(error, builtins.TimeoutError)
        assert error.errno == errno.ETIMEDOUT
        assert str(error) == "[Errno 110] no answer within 0.1 s"
        assert error.packages == ()
        cond = channel.write(0x3B)
        with pytest.raises(protochan.TimeoutError, match="no answer waiting"):
            channel.read(cond, timeout=0)


def test_a_read_under_an_unknown_id_is_refused(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        with pytest.raises(protochan.Error) as caught:
            channel.read(4321, timeout=1)
        assert type(caught.value) is protochan.Error
        assert caught.value.errno == errno.EINVAL
        assert "condition id 4321" in str(caught.value)


def test_a_request_the_codec_cannot_frame_is_refused(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        channel.byte_order = "detect"
        with pytest.raises(protochan.Error) as caught:
            channel.request(0x3B)
        assert type(caught.value) is protochan.Error
        assert caught.value.errno == errno.EAGAIN
        assert "byte order is being detected" in str(caught.value)


def test_a_closed_channel_is_a_closed_link():
    channel = protochan.DiagChannel()
    for call in (lambda: channel.request(0x3B), lambda: channel.write(1)):
        with pytest.raises(protochan.LinkClosedError) as caught:
            call()
        assert caught.value.errno == errno.ENOTCONN
        assert caught.value.link_state == 0
        assert str(caught.value) == f"[Errno {errno.ENOTCONN}] the channel is not open"


def test_the_device_hanging_up_ends_the_waiting_read(make_sim, link):
    # The first answer waits half a second, so that both requests are out before the
    # device answers the first and hangs up.
    sim = make_sim("--hang-up-after", 1, "--delay", 500, pty=link == "pty")
    events = []
    with sim.open(protochan.DiagChannel()) as channel:
        channel.on_event(events.append)
        # The first is answered, then the device hangs up; whether that answer still
        # reaches the host before the hang-up is the link's business.
        channel.write(0x3B, payload=b"1", condition=False)
        unanswered = channel.write(0x3B, payload=b"2")
        with pytest.raises(protochan.LinkClosedError) as caught:
            channel.read(unanswered, timeout=30)
        error = caught.value
        assert error.link_state == channel.link_state
        if error.link_state == protochan.EVENT_PEER_CLOSED:
            assert error.errno == errno.EPIPE
            assert "the device closed the link to " in str(error)
        else:
            # Over TCP the request the device never read makes its close a reset.
            assert (link, error.link_state) == ("tcp", protochan.EVENT_READ_ERROR)
            assert error.errno == errno.ECONNRESET
            assert f"reading from {sim.where} failed: " in str(error)
        with pytest.raises(protochan.LinkClosedError) as again:
            channel.request(0x3B)
        assert (again.value.errno, str(again.value)) == (error.errno, str(error))
        assert wait_until(lambda: [e.code for e in events] == [error.link_state])
        if error.link_state == protochan.EVENT_READ_ERROR:
            assert events[0].value == errno.ECONNRESET
        # The iterator ends once the link has ended (after the first answer, if it came).
        assert [p.payload for p in channel.packages()] in ([], [b"1"])


def test_closing_the_channel_ends_a_waiting_read(make_sim, tmp_path):
    sim = make_sim("--drop-every", 1)
    log = tmp_path / "wait.log"
    channel = protochan.DiagChannel()
    channel.config_log(protochan.LOG_LEVEL_INFO, str(log), protochan.LOG_TYPE_TEXT)
    sim.open(channel)
    caught = []

    def wait():
        try:
            channel.request(0x3B, timeout=60)
        except protochan.Error as error:
            caught.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    # The Read writes this line just before it waits on its condition.
    assert wait_until(lambda: "Wait for data" in log.read_text(errors="replace"))
    channel.close()
    waiter.join(timeout=30)
    assert not waiter.is_alive()
    (error,) = caught
    assert isinstance(error, protochan.LinkClosedError)
    assert error.errno == errno.ECANCELED
    assert str(error) == "[Errno 125] the channel was closed while the call waited"


def test_a_device_that_stops_reading_makes_the_write_time_out(make_sim):
    sim = make_sim("--stop-reading", 0)
    with sim.open(protochan.DiagChannel()) as channel:
        channel.write_timeout = 0.2
        payload = bytes(60000)
        # The socket's buffers take a few MB; a bounded number of writes fills them.
        for _ in range(2000):
            try:
                channel.write(0x10, payload=payload, condition=False)
            except protochan.TimeoutError as error:
                assert error.errno == errno.ETIMEDOUT
                assert "write time-out" in str(error)
                break
        else:
            pytest.fail("120 MB went into a peer that reads nothing")
        # A write time-out does not end the link.
        assert channel.link_state == 0
