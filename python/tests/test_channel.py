# SPDX-License-Identifier: Apache-2.0
"""DiagChannel and BmChannel against the device simulator over TCP and a pseudo-terminal:
requests, the two-step form, unsolicited packages, multi-package answers, properties,
the log, and the channel's life from open to close and open again."""

import errno
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import threading

import pytest

import protochan
from conftest import PCHAN, Sim, wait_until


def test_a_diag_request_gets_its_answer(make_sim, link):
    sim = make_sim(pty=link == "pty")
    with sim.open(protochan.DiagChannel()) as channel:
        assert channel.is_open
        answer = channel.request(0x3B, 2, b"\x01\x02\x7e")
        assert isinstance(answer, protochan.Response) and len(answer) == 1
        assert isinstance(answer[0], protochan.DiagPackage)
        assert (answer.type, answer.subtype, answer.payload) == (0x3B, 2, b"\x01\x02\x7e")
        assert answer[0].length == 11
        numbered = channel.request(0x3B, sn=0x12345678, payload=bytearray(b"x"))
        assert numbered.sn == 0x12345678
        assert channel.request(0x3B).sn != answer.sn
    assert not channel.is_open
    assert sim.stop()["answers"] == 3


@pytest.mark.parametrize("crc", [False, True])
def test_a_bm_request_gets_its_answer(make_sim, link, crc):
    sim = make_sim(*(["--crc"] if crc else []), pty=link == "pty", protocol="bm")
    with sim.open(protochan.BmChannel(crc=crc)) as channel:
        assert channel.crc is crc
        answer = channel.request(0x0102, b"\x10\x20\x30")
        assert isinstance(answer, protochan.Response) and len(answer) == 1
        (package,) = answer
        assert isinstance(package, protochan.BmPackage)
        assert (package.type, package.length, package.payload) == (0x0102, 4, b"\x10\x20\x30\0")
        assert (answer.type, answer.payload) == (package.type, package.payload)


def test_the_two_step_form_reads_what_write_asked(make_sim, link):
    sim = make_sim(pty=link == "pty")
    with sim.open(protochan.DiagChannel()) as channel:
        first = channel.write(0x21, payload=b"one")
        second = channel.write(0x21, payload=b"two")
        assert isinstance(first, int) and first != second
        package, next_id = channel.read(second, timeout=5)
        assert (package.payload, next_id) == (b"two", None)
        package, next_id = channel.read(first, timeout=5)
        assert (package.payload, next_id) == (b"one", None)


def test_an_answer_nobody_waits_for_comes_through_packages(make_sim, link):
    sim = make_sim(pty=link == "pty")
    with sim.open(protochan.DiagChannel()) as channel:
        assert channel.write(0x41, payload=b"loose", condition=False) is None
        package = next(channel.packages(timeout=5))
        assert (package.type, package.payload) == (0x41, b"loose")


def test_unsolicited_packages_reach_the_queue_and_the_callbacks(make_sim):
    sim = make_sim("--unsolicited", 5, "--unsolicited-type", 0xA7)
    seen = []
    channel = protochan.DiagChannel()
    callback = seen.append
    assert channel.on_package(callback) is callback  # before the first package can come
    with sim.open(channel):
        taken = []
        for package in channel.packages(timeout=10):
            taken.append(package)
            if len(taken) == 3:
                break
        assert [p.type for p in taken] == [0xA7] * 3
        assert wait_until(lambda: len(seen) >= 3)
        assert all(isinstance(p, protochan.DiagPackage) and p.type == 0xA7 for p in seen)
        # Each package goes to the callbacks and to the queue once.
        assert taken == seen[:3]


def test_the_iterator_ends_when_the_channel_closes(make_sim):
    sim = make_sim()
    channel = sim.open(protochan.DiagChannel())
    # Decoded is not yet delivered: Close drops what the observer has not been given, so
    # wait for the callback, which runs once the package is in the queue.
    delivered = threading.Event()
    channel.on_package(lambda package: delivered.set())
    channel.write(0x42, payload=b"kept", condition=False)
    assert delivered.wait(10)
    channel.close()
    # What arrived before the close is still there; then the iterator ends.
    assert [p.payload for p in channel.packages()] == [b"kept"]
    assert list(channel.packages(timeout=None)) == []


def test_the_iterator_ends_when_nothing_comes_in_time(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        assert list(channel.packages(timeout=0.05)) == []
        with pytest.raises(ValueError):
            channel.packages(timeout=-1)


def test_the_queue_keeps_at_most_its_limit(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        assert channel.queue_limit == 1024
        channel.queue_limit = 2
        for n in range(5):
            channel.write(0x43, payload=bytes([n]), condition=False)
        assert wait_until(lambda: channel.queue_dropped == 3)
        assert [p.payload for p in channel.packages(timeout=0)] == [b"\x03", b"\x04"]
        with pytest.raises(ValueError):
            channel.queue_limit = -1


def test_kept_packages_are_read_without_an_id(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        channel.capacity = 10
        channel.queue_limit = 0  # counts what the observer was handed, keeps nothing
        for payload in (b"a", b"b"):
            channel.write(0x45, payload=payload, condition=False)
        assert wait_until(lambda: channel.queue_dropped == 2)
        package, next_id = channel.read(None, timeout=5)
        assert (package.payload, next_id) == (b"a", None)
        assert channel.read(None, timeout=5)[0].payload == b"b"
        with pytest.raises(protochan.TimeoutError):
            channel.read(None, timeout=0)


@pytest.mark.parametrize("drop_stale", [False, True])
def test_drop_stale_forgets_kept_answers(make_sim, drop_stale):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        channel.capacity = 10
        channel.queue_limit = 0
        channel.write(0x44, sn=7, payload=b"stale", condition=False)
        assert wait_until(lambda: channel.queue_dropped == 1)
        fresh = channel.write(0x44, sn=7, payload=b"fresh", drop_stale=drop_stale)
        assert channel.read(fresh, timeout=5)[0].payload == b"fresh"
        if drop_stale:
            with pytest.raises(protochan.TimeoutError):
                channel.read(None, timeout=0)
        else:
            assert channel.read(None, timeout=0)[0].payload == b"stale"


def test_the_further_packages_of_an_unlisted_multi_package_answer_are_unsolicited(make_sim):
    # This interpreter's folder has no type_def.def, nor does the environment name one: the
    # first package ends the answer, and the simulator's further packages of type 16
    # answer nothing.
    assert not (pathlib.Path(sys.executable).resolve().parent / "type_def.def").exists()
    assert not os.environ.get("PROTOCHAN_TYPE_DEF")
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        answer = channel.request(16, payload=b"m")
        assert (answer.type, answer.subtype) == (16, 0)
        rest = []
        for package in channel.packages(timeout=5):
            rest.append(package)
            if len(rest) == 2:
                break
        assert [(p.type, p.subtype, p.sn) for p in rest] == [(16, 1, answer.sn), (16, 2, answer.sn)]


MULTI_PACKAGE_SCRIPT = r"""
import json, sys
import protochan
host, port = sys.argv[1], int(sys.argv[2])
with protochan.DiagChannel().open_tcp(host, port) as channel:
    answer = channel.request(16, payload=b"abc", timeout=5)
    single = channel.request(17, timeout=5)
    cond = channel.write(16)
    steps = []
    while cond is not None:
        package, cond = channel.read(cond, timeout=5)
        steps.append([package.subtype, cond])
print(json.dumps({
    "answer": [[p.type, p.subtype, p.payload.hex()] for p in answer],
    "single": [single.type, single.subtype],
    "steps": steps,
}))
"""


def test_the_table_beside_the_interpreter_makes_a_multi_package_answer(make_sim, tmp_path):
    # The library reads type_def.def beside the interpreter's executable; a copy of the
    # interpreter in a folder of the test's own gets one without touching system folders.
    interpreter = tmp_path / "python3"
    real = pathlib.Path(sys.executable).resolve()
    try:
        os.link(real, interpreter)
    except OSError:
        shutil.copy2(real, interpreter)
    (tmp_path / "type_def.def").write_text("header line one\nheader line two\ntype=16,subtype=2\n")
    sim = make_sim()
    script = tmp_path / "multi.py"
    script.write_text(MULTI_PACKAGE_SCRIPT)
    result = subprocess.run(
        [str(interpreter), str(script), sim.host, str(sim.port)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    import json

    out = json.loads(result.stdout)
    assert out["answer"] == [[16, 0, "616263"], [16, 1, "616263"], [16, 2, "616263"]]
    assert out["single"] == [17, 0]
    first_id = out["steps"][0][1]
    assert out["steps"] == [[0, first_id], [1, first_id], [2, None]]
    assert isinstance(first_id, int)


def _table(tmp_path, *entries):
    table = tmp_path / "type_def.def"
    table.write_text("header line one\nheader line two\n" + "".join(f"{e}\n" for e in entries))
    return table


@pytest.mark.parametrize("listed", [False, True], ids=["one-package", "multi-package"])
def test_request_returns_a_response_whatever_the_table_says(make_sim, tmp_path, listed):
    # Code that reads an answer does not change with the table: a Response either way.
    table = _table(tmp_path, "type=16,subtype=2") if listed else _table(tmp_path)
    sim = make_sim()
    with sim.open(protochan.DiagChannel(type_def=table)) as channel:
        answer = channel.request(16, payload=b"ab", timeout=5)
        assert isinstance(answer, protochan.Response)
        subtypes = [0, 1, 2] if listed else [0]
        assert [p.subtype for p in answer] == subtypes
        assert {p.sn for p in answer} == {answer.sn}
        assert (answer.type, answer.subtype) == (16, subtypes[-1])
        assert answer.payload == b"ab" * len(subtypes)
        assert answer == tuple(answer) and answer[-1] is not None
        assert repr(answer).startswith("Response(DiagPackage(sn=")


def test_type_def_and_the_environment_choose_the_table(make_sim, tmp_path):
    # PROTOCHAN_TYPE_DEF names the table of the channels of a process; type_def names one
    # channel's, and leaves the variable as it was.
    table = _table(tmp_path, "type=16,subtype=2")
    other = tmp_path / "other"
    other.mkdir()
    _table(other, "type=17,subtype=1")
    board = tmp_path / "board"
    board.mkdir()
    sim = make_sim("--type-def", _table(board, "type=16,subtype=2", "type=17,subtype=1"))
    script = tmp_path / "tables.py"
    script.write_text(
        "import json, os, sys\n"
        "import protochan\n"
        "host, port, other = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
        "def lengths(channel):\n"
        "    with channel.open_tcp(host, port):\n"
        "        return [len(channel.request(t, timeout=5)) for t in (16, 17)]\n"
        "print(json.dumps({'env': lengths(protochan.DiagChannel()),\n"
        "                  'arg': lengths(protochan.DiagChannel(type_def=other)),\n"
        "                  'after': os.environ.get('PROTOCHAN_TYPE_DEF')}))\n"
    )
    environment = dict(os.environ, PROTOCHAN_TYPE_DEF=str(table))
    result = subprocess.run(
        [sys.executable, str(script), sim.host, str(sim.port), str(other / "type_def.def")],
        env=environment, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    import json

    assert json.loads(result.stdout) == {"env": [3, 1], "arg": [1, 3], "after": str(table)}


def test_type_def_must_name_a_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        protochan.DiagChannel(type_def=tmp_path / "none.def")
    with pytest.raises(OSError):
        protochan.DiagChannel(type_def=tmp_path)


def test_open_waits_for_the_device_to_accept(make_sim, tmp_path):
    # TCP: the port of a simulator that has ended, and a new one there a moment later.
    first = make_sim()
    port = first.port
    first.stop()
    channel = protochan.DiagChannel()
    opened = []
    opener = threading.Thread(target=lambda: opened.append(channel.open_tcp("127.0.0.1", port, wait=30)))
    opener.start()
    make_sim(port=port)
    opener.join(60)
    assert opened == [channel] and opened[0] is channel and channel.is_open
    assert channel.request(0x3B, payload=b"late").payload == b"late"
    channel.close()
    # A serial port whose name appears later, as udev makes it.
    device = tmp_path / "ttyUSB0"
    channel = protochan.DiagChannel()
    opener = threading.Thread(target=lambda: opened.append(channel.open_serial(str(device), wait=30)))
    opener.start()
    sim = make_sim(pty=True)
    device.symlink_to(sim.where)
    opener.join(60)
    assert len(opened) == 2 and opened[1] is channel and channel.is_open
    assert channel.request(0x3B, payload=b"tty").payload == b"tty"
    channel.close()


def test_a_wait_that_runs_out_says_so(tmp_path):
    with pytest.raises(protochan.OpenError) as caught:
        protochan.DiagChannel().open_serial(str(tmp_path / "ttyUSB0"), wait=0.3)
    assert isinstance(caught.value, FileNotFoundError)
    assert "(waited 0.3 s)" in str(caught.value)
    # What waiting cannot mend fails at once: a file that is no terminal.
    (tmp_path / "plain").write_text("x")
    with pytest.raises(protochan.OpenError) as caught:
        protochan.DiagChannel().open_serial(str(tmp_path / "plain"), wait=600)
    assert caught.value.errno == errno.ENOTTY and "waited" not in str(caught.value)
    with pytest.raises(ValueError):
        protochan.DiagChannel().open_serial(str(tmp_path / "x"), wait=-1)


def test_ctrl_c_ends_the_wait(tmp_path):
    inside, done = threading.Event(), threading.Event()

    def interrupt():
        inside.wait()
        while not done.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            done.wait(0.05)

    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            inside.set()
            protochan.DiagChannel().open_serial(str(tmp_path / "ttyUSB0"), wait=600)
    finally:
        done.set()
        thread.join()


def test_the_device_byte_order_is_detected(make_sim):
    sim = make_sim("--order", "little")
    events = []
    with sim.open(protochan.DiagChannel()) as channel:
        channel.on_event(events.append)
        channel.byte_order = "detect"
        probe = channel.request(0, payload=b"\x01")
        assert probe.type == 0
        assert channel.byte_order == "little"
        assert wait_until(lambda: any(e.code == protochan.EVENT_ENDIAN_LITTLE for e in events))
        assert channel.request(0x3B, payload=b"after").payload == b"after"


def test_header_fields_read_the_same_in_either_header_order(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        channel.header_byte_order = "big"
        (answer,) = channel.request(0x3B, sn=0x01020304, payload=b"q")
        assert answer.sn == 0x01020304 and answer.raw[:4] == bytes.fromhex("01020304")
        assert answer.length == 9


def test_properties_read_and_set(make_sim):
    channel = protochan.DiagChannel()
    assert (channel.byte_order, channel.header_byte_order) == ("big", "little")
    assert channel.get_property(protochan.PROP_ENDIAN) == 0x0001
    channel.header_byte_order = "big"
    channel.byte_order = "little"
    assert channel.get_property(protochan.PROP_ENDIAN) == 0x0100
    channel.capacity = 7
    assert channel.capacity == 7 == channel.get_property(protochan.PROP_PACKAGE_CAPACITY)
    assert channel.write_timeout == 5.0
    channel.write_timeout = 0.25
    assert channel.get_property(protochan.PROP_WRITE_TIMEOUT) == 250
    channel.write_timeout = None
    assert channel.write_timeout is None
    channel.receive_limit = 1 << 20
    assert channel.receive_limit == 1 << 20
    channel.receive_limit = 0
    assert channel.receive_limit == 32 << 20
    assert (channel.link_state, channel.dropped_packages) == (0, 0)
    assert channel.status.value == 0
    assert channel.framed is True
    channel.framed = False
    assert channel.get_property(protochan.PROP_DIAG_FRAME_MODE) == 1
    channel.set_property(protochan.PROP_CLEAR_KEEP, 1)
    with pytest.raises(protochan.Error, match="no readable property 12345"):
        channel.get_property(12345)
    with pytest.raises(protochan.Error, match="no settable property 12345"):
        channel.set_property(12345, 1)
    with pytest.raises(ValueError):
        channel.set_property(protochan.PROP_PACKAGE_CAPACITY, -1)
    with pytest.raises(ValueError):
        channel.write_timeout = 0
    bm = protochan.BmChannel()
    assert bm.crc is False
    bm.crc = True
    assert bm.crc is True


def test_the_status_counts_the_last_decode(make_sim):
    sim = make_sim()
    with sim.open(protochan.DiagChannel()) as channel:
        channel.request(0x3B)
        status = channel.status
        assert status.frames >= 1 and status.packages >= 1
        assert not (status.invalid_length or status.check_error)


def test_the_log_goes_where_config_log_says(make_sim, tmp_path):
    sim = make_sim()
    log = tmp_path / "channel.log"
    channel = protochan.DiagChannel()
    channel.config_log(protochan.LOG_LEVEL_INFO, str(log), protochan.LOG_TYPE_TEXT)
    with sim.open(channel):
        channel.request(0x3B)
    channel.config_log(0)
    text = log.read_text(errors="replace")
    assert "Open channel successed" in text
    assert "Write is called, action is 0" in text
    with pytest.raises(protochan.Error, match="log could not be opened"):
        channel.config_log(protochan.LOG_LEVEL_INFO, str(tmp_path / "missing" / "x.log"))


def test_a_channel_opens_again_after_a_close(make_sim, link):
    sim = make_sim("--sessions", 2, pty=link == "pty")
    channel = protochan.DiagChannel()
    for payload in (b"first", b"second"):
        assert sim.open(channel) is channel
        assert repr(channel).startswith("<DiagChannel open to ")
        assert channel.request(0x3B, payload=payload).payload == payload
        channel.clear()
        channel.close()
        channel.close()  # closing twice does nothing
        assert repr(channel) == "<DiagChannel closed>"


def test_a_with_block_closes_the_channel_on_an_error(make_sim):
    sim = make_sim()
    with pytest.raises(KeyError):
        with sim.open(protochan.DiagChannel()) as channel:
            raise KeyError("boom")
    assert not channel.is_open


def test_open_tcp_resolves_names(make_sim):
    sim = make_sim()
    with protochan.DiagChannel().open_tcp("localhost", sim.port, timeout=5) as channel:
        assert channel.request(0x3B, payload=b"n").payload == b"n"
