# SPDX-License-Identifier: Apache-2.0
"""pchan proxy shared by three clients at once: two of C++ (`pchan diag`, the library in
C++) and this one, each with 1,000 requests whose sequence numbers clash with the others'
(0 to 999 in each), every answer to its asker and none lost."""

import json
import subprocess

import protochan
from conftest import PCHAN, start_pchan

REQUESTS = 1000


class Proxy:
    """pchan proxy in front of a device, on a port the system picks."""

    def __init__(self, device, *args):
        self.process, listening = start_pchan(
            "proxy", "--tcp", device, "--listen", "0", "--json", *args
        )
        self.where = listening["where"]

    def end(self):
        """Waits for the end (--sessions) and gives the log lines."""
        out, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err
        return [json.loads(line) for line in out.splitlines() if line.strip()]


def answers_of(out):
    """A pchan diag --json run's responses, by request index."""
    by_index = {}
    for line in out.splitlines():
        record = json.loads(line)
        if record.get("kind") == "response":
            by_index.setdefault(record["index"], []).append(record)
    return by_index


def test_three_clients_with_clashing_sequence_numbers(make_sim):
    sim = make_sim()
    proxy = Proxy(sim.where, "--sessions", "3", "--stats")
    # The C++ clients: the channel numbers their requests 0, 1, 2, ... as this one does.
    # type_def.def beside pchan makes type 16 an answer of three packages.
    cpp = [
        subprocess.Popen(
            [PCHAN, "diag", "--tcp", proxy.where, "--type", request_type, "--payload", payload,
             "--repeat", str(REQUESTS), "--timeout", "5000", "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for request_type, payload in (("16", "c1"), ("0x3B", "c2"))
    ]
    host, port = proxy.where.rsplit(":", 1)
    with protochan.DiagChannel() as channel:
        channel.open_tcp(host, int(port))
        for n in range(REQUESTS):
            payload = bytes([0xC3, n & 0xFF, n >> 8])
            cond_id = channel.write(0x3B, payload=payload, sn=n)
            package, cond_id = channel.read(cond_id, timeout=5)
            assert cond_id is None
            assert (package.sn, package.type, package.payload) == (n, 0x3B, payload)

    for client, (request_type, payload, parts) in zip(cpp, ((16, "c1", 3), (0x3B, "c2", 1))):
        out, err = client.communicate(timeout=60)
        assert client.returncode == 0, err
        by_index = answers_of(out)
        assert sorted(by_index) == list(range(REQUESTS))
        for n, packages in by_index.items():
            assert [p["sn"] for p in packages] == [n] * parts
            assert all(p["type"] == request_type for p in packages)
            assert all(p["payload"] == payload for p in packages), "another's answer"
            assert [p["subtype"] for p in packages] == list(range(parts))

    summary = [line for line in proxy.end() if line["kind"] == "summary"][-1]
    assert summary["requests"] == 3 * REQUESTS
    assert summary["answers"] == REQUESTS * 3 + 2 * REQUESTS
    assert summary["served"] == 3
    assert sim.stop()["requests"] == 3 * REQUESTS
