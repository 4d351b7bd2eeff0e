# SPDX-License-Identifier: Apache-2.0
"""Python threads and the GIL: requests from 8 threads at once on one channel, each
getting its own answer, and a request that waits without holding the GIL."""

import socket
import threading

import protochan


def test_eight_threads_each_get_their_own_answers(make_sim, link):
    sim = make_sim(pty=link == "pty")
    per_thread = 40 if link == "tcp" else 15
    failures = []
    answered = [0] * 8
    with sim.open(protochan.DiagChannel()) as channel:

        def work(index):
            try:
                for n in range(per_thread):
                    payload = f"{index}:{n}".encode()
                    answer = channel.request(0x30 + index, index, payload, timeout=10)
                    expected = (0x30 + index, index, payload)
                    if (answer.type, answer.subtype, answer.payload) != expected:
                        failures.append((index, n, answer))
                    answered[index] += 1
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append((index, error))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert answered == [per_thread] * 8
    assert sim.stop()["answers"] == 8 * per_thread


def test_bm_requests_from_several_threads(make_sim):
    sim = make_sim(protocol="bm")
    results = []
    with sim.open(protochan.BmChannel()) as channel:

        def work(index):
            for n in range(20):
                payload = bytes([index, n])
                answer = channel.request(0x100 + index, payload, timeout=10)
                results.append(answer.payload == payload)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    assert results == [True] * 80


def test_a_waiting_request_lets_other_threads_run():
    # The device is Python code on this thread: it can only answer while the request,
    # on another thread, waits without the GIL.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        channel = protochan.DiagChannel().open_tcp("127.0.0.1", server.getsockname()[1])
        device, _ = server.accept()
        result = []
        asker = threading.Thread(
            target=lambda: result.append(channel.request(0x3B, 5, b"py", timeout=30))
        )
        asker.start()
        codec = protochan.DiagCodec()
        received = []
        with device:
            device.settimeout(30)
            while not received:
                received = codec.decode(device.recv(4096))
            (request,) = received
            device.sendall(
                protochan.DiagCodec().encode(
                    request.type, request.subtype, request.payload + b"!", sn=request.sn
                )
            )
            asker.join(timeout=30)
        channel.close()
    assert [(p.sn, p.subtype, p.payload) for p in result] == [(request.sn, 5, b"py!")]
