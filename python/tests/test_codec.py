# SPDX-License-Identifier: Apache-2.0
"""DiagCodec and BmCodec on their own: the independent frame vectors both ways, chunked
input, the statistics of refused frames, byte orders, and the packages' own behaviour."""

import pytest

import protochan
from conftest import DATA_DIR


def _vectors(name):
    for line in (DATA_DIR / name).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            yield line.split()


def _hex(text):
    return b"" if text == "-" else bytes.fromhex(text)


ORDERS = {"0": "little", "1": "big"}


def test_diag_frames_match_the_independent_vectors():
    cases = list(_vectors("diag_frames.txt"))
    assert len(cases) > 20
    for order, sn, type_, subtype, payload, frame in cases:
        codec = protochan.DiagCodec()
        codec.byte_order = ORDERS[order]
        payload = _hex(payload)
        encoded = codec.encode(int(type_, 16), int(subtype, 16), payload, sn=int(sn, 16))
        assert encoded == bytes.fromhex(frame), (order, sn, type_)
        (package,) = codec.decode(encoded)
        assert (package.sn, package.type, package.subtype) == (
            int(sn, 16),
            int(type_, 16),
            int(subtype, 16),
        )
        assert package.length == len(payload) + 8
        assert package.payload == payload


def test_bm_frames_match_the_independent_vectors():
    cases = list(_vectors("bm_frames.txt"))
    assert len(cases) > 15
    for order, check, type_, payload, frame in cases:
        codec = protochan.BmCodec(crc=check == "crc")
        codec.byte_order = ORDERS[order]
        payload = _hex(payload)
        encoded = codec.encode(int(type_, 16), payload)
        assert encoded == bytes.fromhex(frame), (order, check, type_)
        (package,) = codec.decode(encoded)
        padded = payload + b"\0" * (len(payload) % 2)
        assert (package.type, package.length, package.payload) == (
            int(type_, 16),
            len(padded),
            padded,
        )


def test_diag_numbers_requests_from_zero():
    codec = protochan.DiagCodec()
    assert codec.encode(0x3B) == bytes.fromhex("7e0000000000083b007e")
    assert codec.encode(0x3B)[1:5] == bytes.fromhex("00000001")


def test_bm_check_values_end_the_frame():
    assert protochan.BmCodec().encode(1) == bytes.fromhex("7e00010000fffe7e")
    assert protochan.BmCodec(crc=True).encode(1) == bytes.fromhex("7e0001000037307e")
    codec = protochan.BmCodec()
    codec.crc = True
    assert codec.crc is True
    assert codec.encode(1) == bytes.fromhex("7e0001000037307e")


@pytest.mark.parametrize("data_type", [bytes, bytearray, memoryview])
def test_decode_takes_any_bytes_object(data_type):
    frame = protochan.DiagCodec().encode(0x10, 2, b"\x7e\x7d\x00", sn=7)
    (package,) = protochan.DiagCodec().decode(data_type(frame))
    assert package.payload == b"\x7e\x7d\x00"


def test_a_frame_cut_anywhere_decodes_once_whole():
    frames = protochan.DiagCodec().encode(0x20, 1, b"\x7e\x01\x7d", sn=9)
    frames += protochan.DiagCodec().encode(0x21, 2, b"abc", sn=10)
    for cut in range(1, len(frames)):
        codec = protochan.DiagCodec()
        first = codec.decode(frames[:cut])
        if not first:
            assert codec.status.no_tail or codec.status.frames == 0
        rest = codec.decode(frames[cut:])
        assert [p.sn for p in first + rest] == [9, 10], cut


def test_byte_by_byte_decoding_gives_the_same_packages():
    codec = protochan.BmCodec(crc=True)
    frames = codec.encode(0x0102, b"\x7e\x7e\x7d") + codec.encode(0x0304, b"")
    decoder = protochan.BmCodec(crc=True)
    packages = [p for byte in frames for p in decoder.decode(bytes([byte]))]
    assert [(p.type, p.payload) for p in packages] == [(0x0102, b"\x7e\x7e\x7d\0"), (0x0304, b"")]


def test_statistics_tell_why_frames_were_refused():
    codec = protochan.DiagCodec()
    good = codec.encode(0x3B, payload=b"\x01")
    bad_length = bytearray(good)
    bad_length[6] = 0x20  # the big-endian length field no longer fits
    assert codec.decode(bytes(bad_length)) == []
    status = codec.status
    assert (status.frames, status.packages, status.invalid_length) == (1, 0, True)
    assert codec.decode(good + good[:4]) != []
    status = codec.status
    assert (status.frames, status.packages, status.invalid_length, status.no_tail) == (
        1,
        1,
        False,
        True,
    )
    assert status.value == 1 | 1 << 8 | 2 << 16

    bm = protochan.BmCodec()
    frame = bytearray(bm.encode(0x0001, b"\x10\x20"))
    frame[-2] ^= 0x01
    assert bm.decode(bytes(frame)) == []
    assert bm.status.check_error and not bm.status.invalid_length


def test_reset_forgets_a_partial_frame():
    codec = protochan.DiagCodec()
    frame = codec.encode(0x01, payload=b"xyz", sn=3)
    codec.decode(frame[:5])
    codec.reset()
    assert codec.status.value == 0
    assert codec.decode(frame[5:]) == []
    assert [p.sn for p in codec.decode(frame)] == [3]


def test_the_byte_order_is_learnt_from_the_first_good_frame():
    device = protochan.DiagCodec()
    device.byte_order = "little"
    host = protochan.DiagCodec()
    host.byte_order = "detect"
    assert host.byte_order == "detect"
    (package,) = host.decode(device.encode(0x4B, 1, b"\xaa", sn=0x01020304))
    assert host.byte_order == "little"
    assert package.sn == 0x01020304


def test_while_detecting_only_a_probe_or_raw_data_can_be_framed():
    codec = protochan.DiagCodec()
    codec.byte_order = "detect"
    probe = codec.encode(0, payload=b"\x01")
    assert probe.count(b"\x7e") == 4  # the same request in both orders
    assert codec.encode(0xFF, payload=b"raw") == b"raw"
    with pytest.raises(protochan.Error, match="byte order is still being detected"):
        codec.encode(0x3B)
    bm = protochan.BmCodec()
    bm.byte_order = "detect"
    with pytest.raises(protochan.Error) as caught:
        bm.encode(1)
    assert caught.value.errno is None


def test_headers_in_the_big_byte_order_read_the_same():
    codec = protochan.DiagCodec()
    codec.header_byte_order = "big"
    assert codec.header_byte_order == "big"
    (package,) = codec.decode(protochan.DiagCodec().encode(0x33, 4, b"12", sn=0x0A0B0C0D))
    assert package.raw[:4] == bytes.fromhex("0a0b0c0d")
    assert (package.sn, package.length, package.subtype) == (0x0A0B0C0D, 10, 4)


def test_unframed_packages_follow_one_another():
    codec = protochan.DiagCodec()
    codec.framed = False
    assert codec.framed is False
    frame = codec.encode(0x3B, 1, b"\x7e", sn=1)
    assert frame == bytes.fromhex("000000010009") + b"\x3b\x01\x7e"
    decoder = protochan.DiagCodec()
    decoder.framed = False
    assert [p.payload for p in decoder.decode(frame + frame)] == [b"\x7e", b"\x7e"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: protochan.DiagCodec().encode(256),
        lambda: protochan.DiagCodec().encode(-1),
        lambda: protochan.DiagCodec().encode(1, 300),
        lambda: protochan.DiagCodec().encode(1, sn=2**32),
        lambda: protochan.DiagCodec().encode(1, payload=bytes(65536)),
        lambda: protochan.DiagCodec().encode(1, payload=bytes(65530)),  # no room for the header
        lambda: protochan.BmCodec().encode(0x10000),
        lambda: protochan.BmCodec().encode(1, bytes(65535)),
    ],
)
def test_requests_that_do_not_fit_are_value_errors(call):
    with pytest.raises(ValueError):
        call()


def test_byte_orders_are_named():
    codec = protochan.DiagCodec()
    with pytest.raises(ValueError):
        codec.byte_order = "middle"
    with pytest.raises(ValueError):
        codec.header_byte_order = "detect"
    assert (codec.byte_order, codec.header_byte_order) == ("big", "little")


def test_packages_are_values():
    raw = bytes.fromhex("0500000009003b02") + b"\x99"
    package = protochan.DiagPackage(raw)
    assert (package.sn, package.length, package.type, package.subtype) == (5, 9, 0x3B, 2)
    assert package.payload == b"\x99" and package.raw == raw
    assert bytes(package) == raw and len(package) == 9
    assert package == protochan.DiagPackage(raw)
    assert package != protochan.DiagPackage(raw + b"\0")
    assert package != protochan.BmPackage(raw)
    assert hash(package) == hash(protochan.DiagPackage(raw))
    assert repr(package) == (
        "DiagPackage(sn=5, length=9, type=0x3B, subtype=2, payload=99 (1 bytes))"
    )
    assert protochan.DiagPackage(raw[:4][::-1] + raw[4:6][::-1] + raw[6:], "big").sn == 5

    short = protochan.DiagPackage(b"\x01\x02")
    assert (short.sn, short.type, short.length, short.subtype, short.payload) == (
        None,
        None,
        None,
        None,
        b"",
    )
    bm = protochan.BmPackage(bytes.fromhex("3412020001ff"))
    assert (bm.type, bm.length, bm.payload) == (0x1234, 2, b"\x01\xff")
    assert repr(bm) == "BmPackage(type=0x1234, length=2, payload=01ff (2 bytes))"
    assert isinstance(bm, protochan.Package) and isinstance(package, protochan.Package)
