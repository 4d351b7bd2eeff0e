#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*) from the wire
vectors in tests/data and a few hand-made cases. Each seed is laid out the way its target
reads its input (see the comment at the top of each fuzz_*.cpp). Run it again after changing
a layout; the seeds are small and committed. Inputs that once made a target fail are kept
beside them as regress-* files, which this script leaves alone."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
CORPUS = os.path.join(HERE, "corpus")


def rows(name):
    with open(os.path.join(DATA, name)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line.split()


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def frame(package):
    out = bytearray(b"\x7e")
    for b in package:
        if b in (0x7E, 0x7D):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)


# ---- the step script of the decode targets (fuzzsupport.h) ----

def chunk(data):
    """One chunk step; long data goes as C0 with a Word length."""
    out = bytearray()
    while data:
        part, data = data[:65536], data[65536:]
        if len(part) <= 0xC0:
            out += bytes([len(part) - 1]) + part
        else:
            out += b"\xc0" + struct.pack("<H", len(part) - 1) + part
    return bytes(out)


def chunks(data, cuts):
    out = bytearray()
    last = 0
    for c in sorted(cuts) + [len(data)]:
        if c > last:
            out += chunk(data[last:c])
            last = c
    return bytes(out)


def repeat(unit, times):
    """E0-EF: unit (1..256 bytes) repeated (t + 1) * (k + 1) times."""
    assert 1 <= len(unit) <= 256
    k = min(15, (times - 1) // 256)
    t = -(-times // (k + 1)) - 1
    return bytes([0xE0 + k, len(unit) - 1]) + unit + bytes([t])


RESET = b"\xf0"


def endian(high, low):
    return b"\xf1" + bytes([high, low])


def switch(choice):
    return b"\xf2" + bytes([choice])


def mode(m):
    return b"\xf3" + bytes([m])


def drain(n):
    return b"\xf4" + bytes([n])


def diag_package(sn, length, typ, sub, payload, big):
    order = ">" if big else "<"
    return struct.pack(order + "IH", sn, length) + bytes([typ, sub]) + payload


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def diag_stream_seeds():
    """Seeds shared by fuzz_diag_decode and fuzz_diag_diff."""
    seeds = {}
    vectors = list(rows("diag_frames.txt"))
    # Frames from the vectors, each in the order it was encoded, whole and cut.
    for i, (order, sn, typ, sub, payload, wire) in enumerate(vectors[:12]):
        f = unhex(wire)
        low = int(order)
        settings = low | (4 if i % 3 == 0 else 0) | ((i % 3) << 6)
        cut = [len(f) // 2, len(f) // 2 + 1] if i % 2 else []
        if i % 4 == 1 and b"\x7d" in f:
            cut = [f.index(b"\x7d") + 1]  # between an escape and its byte
        seeds["vector_%02d" % i] = bytes([settings]) + chunks(f + f, cut)
    # Several frames in one chunk, with noise, flags and a bad length between them.
    f0, f1 = unhex(vectors[0][5]), unhex(vectors[1][5])
    bad = frame(diag_package(1, 99, 0x3B, 0, b"\x01\x02", True))
    seeds["mixed_stream"] = b"\x01" + chunk(b"\x11\x22" + f0 + b"\x7e\x7e" + bad + f1 + b"\x7d")
    # Order detection: a big-endian answer first decides it.
    seeds["detect_big"] = b"\x02" + chunk(frame(diag_package(5, 10, 0x3B, 1, b"ab", True)))
    seeds["detect_little_raw_type"] = b"\x06" + chunk(
        frame(diag_package(5, 3, 0xFF, 1, b"abc", False)))
    # Any-length types 10 and 33, the raw type counting its payload only, length 0.
    seeds["any_length_types"] = b"\x01" + chunk(
        frame(diag_package(1, 1234, 10, 0, b"xyz", True)) +
        frame(diag_package(2, 0, 33, 0, b"q", True)) +
        frame(diag_package(3, 2, 0xFF, 0, b"qq", True)) +
        frame(diag_package(4, 0, 0x3B, 0, b"", True)))
    # A frame of 64 KiB without its closing flag, then a good one.
    seeds["overlong"] = b"\x00" + chunk(b"\x7e") + repeat(b"ABCD" * 64, 300) + chunk(f0)
    # Raw mode: switched on, arbitrary bytes, switched off again by a successful answer.
    answer_big = frame(diag_package(0, 9, 0x62, 1, b"\x00", True))
    seeds["raw_mode"] = (b"\x11" + chunk(b"raw bytes \x7e\x7d as they are") + switch(1) +
                         chunk(b"before" + answer_big + b"after") + chunk(f0))
    seeds["raw_switch_steps"] = (b"\x01" + switch(2) + chunk(b"xx" + answer_big + b"now raw") +
                                 chunk(b"\x7e\x7e") + switch(1) + chunk(answer_big))
    # A damaged frame ending in an escape must not swallow the next frame's flag; whole, and
    # cut between the escape and the flag.
    damaged = frame(diag_package(1, 12, 0x3B, 0, b"abcd", True))[:-1] + b"\x7d"
    seeds["escape_before_flag"] = b"\x01" + chunk(damaged + f0) + chunks(damaged + f0,
                                                                        [len(damaged)])
    # Detection: a length that reads the same both ways (0x0101) decides nothing; the next
    # frame does.
    seeds["detect_read_alike"] = b"\x02" + chunk(
        frame(diag_package(5, 257, 0x3B, 0, b"x" * 249, True)) +
        frame(diag_package(6, 10, 0x3B, 0, b"ab", True)))
    # Leaving raw mode: a flag and bytes that pass as a frame come right before the answer.
    seeds["raw_switch_off_after_frame_like_bytes"] = (
        b"\x11" + switch(1) +
        chunk(b"\xcc\x7e" + diag_package(5, 8, 0x3B, 0, b"", True) + answer_big + f0) +
        chunk(b"framed again" + f0))
    # Unframed packages back to back, in pieces; a short length drops the rest.
    unframed = b"".join(diag_package(n, 8 + n, 0x3B, n, bytes(range(n)), True)
                        for n in range(6))
    seeds["unframed_big"] = b"\x09" + chunks(unframed, [3, 7, 20, 40])
    seeds["unframed_little"] = b"\x08" + chunk(
        diag_package(1, 12, 1, 2, b"abcd", False) + diag_package(2, 5, 1, 2, b"", False) + b"zz")
    # Steps: resets, order changes, mode changes, partial takes.
    seeds["steps"] = (b"\x81" + chunk(f0) + chunk(f1) + drain(1) + endian(1, 0) + chunk(f0) +
                      RESET + chunk(f1[:5]) + mode(1) + chunk(unframed[:30]) + mode(0) +
                      chunk(f1) + drain(3))
    return seeds


def bm_seeds():
    seeds = {}
    vectors = list(rows("bm_frames.txt"))
    for i, (order, check, typ, payload, wire) in enumerate(vectors[:16]):
        f = unhex(wire)
        settings = int(order) | (8 if check == "crc" else 0) | (4 if i % 2 else 0)
        settings |= (i % 3) << 6
        cut = [len(f) // 3] if i % 2 else []
        seeds["vector_%02d" % i] = bytes([settings]) + chunks(f + f, cut)
    f0 = unhex(vectors[0][4])
    damaged = bytearray(f0)
    damaged[5] ^= 0x01
    seeds["damaged_check"] = bytes([int(vectors[0][0])]) + chunk(bytes(damaged) + f0)
    seeds["detect"] = bytes([2 | (8 if vectors[5][1] == "crc" else 0)]) + chunk(
        unhex(vectors[5][4]))
    seeds["check_mode_switch"] = (bytes([int(vectors[0][0])]) + chunk(f0) + switch(2) +
                                  chunk(f0) + switch(1) + chunk(f0))
    seeds["overlong"] = b"\x01" + chunk(b"\x7e") + repeat(b"\x00\x01" * 128, 300) + chunk(f0)
    # A frame without payload reads alike in both orders and decides nothing; a big-endian
    # frame with payload then does.
    seeds["detect_read_alike"] = b"\x02" + chunk(unhex("7e00010000fffe7e") +
                                                 unhex(vectors[1][4]))
    seeds["escape_before_flag"] = b"\x00" + chunk(b"\x7e\x00\x05\x00\x02\x11\x22\x33\x7d" + f0)
    return seeds


def roundtrip_seeds():
    seeds = {}
    for i, (order, sn, typ, sub, payload, wire) in enumerate(list(rows("diag_frames.txt"))[:14]):
        p = unhex(payload)
        flags = (2 if len(p) > 255 else 0) | (8 if i % 2 else 0) | (64 if i == 0 else 0)
        req = bytes([flags, int(typ, 16), int(sub, 16)]) + struct.pack("<I", int(sn, 16))
        req += struct.pack("<H", len(p)) if flags & 2 else bytes([len(p)])
        req += p
        if flags & 8:
            req += b"\x01" + struct.pack("<HH", 3, len(unhex(wire)) - 2)
        settings = int(order) | (4 if i % 3 == 0 else 0) | (8 if i % 5 == 4 else 0)
        seeds["diag_%02d" % i] = bytes([settings]) + req
    # Assigned sequence numbers with a small limit; a probe; raw data; an overlong request.
    assigned = b"".join(bytes([1, 0x3B, 0, 2]) + b"hi" for _ in range(4))
    seeds["diag_assigned_sn"] = b"\x11" + struct.pack("<I", 3) + assigned
    seeds["diag_probe"] = (b"\x02" + bytes([0x10, 0, 0]) + struct.pack("<I", 7) + b"\x02ab" +
                           bytes([0x20, 0, 0]) + struct.pack("<I", 7) + b"\x00")
    seeds["diag_raw"] = b"\x00" + bytes([1, 0xFF, 0, 3]) + b"\x7e\x7d\x00"
    seeds["diag_too_long"] = b"\x01" + bytes([3, 0x3B, 0]) + struct.pack("<H", 65530) + b"x"
    seeds["diag_detect_refused"] = b"\x02" + bytes([1, 0x3B, 0, 0])
    for i, (order, check, typ, payload, wire) in enumerate(list(rows("bm_frames.txt"))[:14]):
        p = unhex(payload)
        flags = (2 if len(p) > 255 else 0) | (8 if i % 2 else 0) | (16 if i % 3 == 0 else 0)
        req = bytes([flags]) + struct.pack("<H", int(typ, 16))
        req += struct.pack("<H", len(p)) if flags & 2 else bytes([len(p)])
        req += p
        if flags & 8:
            req += b"\x00" + struct.pack("<H", 5)
        settings = 0x80 | int(order) | (8 if check == "crc" else 0) | (4 if i % 2 else 0)
        seeds["bm_%02d" % i] = bytes([settings]) + req
    seeds["bm_flag_run"] = b"\x81" + bytes([0]) + struct.pack("<H", 0x7E) + b"\x03"
    seeds["bm_odd_max"] = b"\x81" + bytes([2]) + struct.pack("<HH", 1, 65535) + b"z"
    seeds["bm_detect_refused"] = b"\x82" + bytes([0]) + struct.pack("<H", 1) + b"\x00"
    seeds["bm_too_long_for_the_decoder"] = b"\x81" + bytes([2]) + struct.pack("<HH", 1, 65529)
    seeds["bm_detect_read_alike"] = b"\x81" + bytes([16]) + struct.pack("<H", 1) + b"\x00"
    seeds["diag_probe_read_alike"] = (b"\x02" + bytes([0x02, 0, 0]) + struct.pack("<I", 7) +
                                      struct.pack("<H", 249))
    return seeds


def name(text):
    data = text.encode("latin-1")
    assert len(data) < 0xC0
    return bytes([len(data)]) + data


def ini_seeds():
    cases = [
        ("Log", "Level", 0, "[Log]\nLevel=3\n"),
        ("Log", "Type", 0, "[Log]\r\nLevel=5\r\nType=0x9102\r\n"),
        ("log", "LEVEL", 7, "  [LOG]  \n  level  =   42  \n"),
        ("Log", "Level", 7, "[Other]\nLevel=3\n[Log]\nType=1\n"),
        ("Log", "Level", 1, "[Log]\nLevel=-0x10 ; comment\n"),
        ("Log", "Level", 2, "[Log]\nLevel='0b101'\nLevel=9\n"),
        ("Log", "Level", 3, "[Log]\nLevel=\"" + "1" * 28 + "\"\n"),
        ("Log", "Level", 4, "[Log]\nLevel=" + "9" * 40 + "\n"),
        ("Log", "Level", 5, "\xef\xbb\xbf[Log]\nLevel=0o17\n"),
        ("", "Level", 6, "Level=12abc\n[Log]\nLevel=1\n"),
        ("Log", "Level", 7, "[Log\nLevel=1\n[Log]]\nLevel=2\n"),
        ("Log", "Level", 8, "[Log]\n" + "x" * 5000 + "\nLevel=4\n"),
        ("Log", "Level", 9, "[Log]\nLevel\nLevel=5\n"),
        (" Log ", " Level ", 10, "[Log]\n\tLevel\t=\t\t\n"),
    ]
    seeds = {}
    for i, (section, key, default, text) in enumerate(cases):
        seeds["ini_%02d" % i] = (name(section) + name(key) + struct.pack("<i", default) +
                                 text.encode("latin-1"))
    utf16 = "\ufeff[Log]\r\nLevel=0x20\r\n".encode("utf-16-le")
    seeds["ini_utf16le"] = name("Log") + name("Level") + struct.pack("<i", 0) + utf16
    seeds["ini_utf16be"] = (name("Log") + name("Level") + struct.pack("<i", 0) +
                            "\ufeff[Log]\nLevel=7\n".encode("utf-16-be"))
    return seeds


def logpath_seeds():
    cases = [
        # mode, type, level, name, extras
        (0, 0x5002, 3, "channel", b""),
        (0, 0x5001, 3, "sub/dir/name.txt", b""),
        (0, 0x4000, 3, "../../escape", b""),
        (0, 0x4000, 3, "..", b""),
        (0, 0xC302, 3, "both.bin", b""),
        (0, 0x9102, 0, "data.dat", b""),
        (4, 0x8300, 3, "x.y", name(".raw")),
        (8, 0x5002, 3, "deep", name("a" * 120)),
        (8, 0x4000, 3, "d" * 150, name("b" * 150)),
        (1, 0x4000, 3, "abs.txt", b""),
        (1, 0x7302, 3, "abs", b""),
        (2, 0x5002, 3, "optname", b""),
        (3, 0xC000, 5, "optabs.bin", b""),
        (16, 0x2000, 4, "append", b""),
        (16, 0x0000, 1, "typezero", b""),
        (0, 0x4000, 3, ".hidden", b""),
        (0, 0x4000, 3, "sub/", b""),
        (16, 0xC302, 3, "x/sub//", b""),
        # Paths that would not fit: refused, never cut.
        (8, 0x4001, 3, "t" * 180, name("b" * 60)),
        (8, 0xC302, 3, "c" * 100 + ".bin", name("b" * 140)),
    ]
    seeds = {}
    for i, (m, typ, level, text, extras) in enumerate(cases):
        seeds["logpath_%02d" % i] = (bytes([m]) + struct.pack("<H", typ) + bytes([level]) +
                                     name(text) + extras)
    return seeds


def main():
    if os.path.isdir(CORPUS):
        for target in os.listdir(CORPUS):
            for f in os.listdir(os.path.join(CORPUS, target)):
                if f.startswith("seed-"):
                    os.remove(os.path.join(CORPUS, target, f))
    stream = diag_stream_seeds()
    for target in ("fuzz_diag_decode", "fuzz_diag_diff"):
        for n, data in stream.items():
            write(target, n, data)
    for n, data in bm_seeds().items():
        write("fuzz_bm_decode", n, data)
    for n, data in roundtrip_seeds().items():
        write("fuzz_roundtrip", n, data)
    for n, data in ini_seeds().items():
        write("fuzz_ini", n, data)
    for n, data in logpath_seeds().items():
        write("fuzz_logpath", n, data)


if __name__ == "__main__":
    main()
