# SPDX-License-Identifier: Apache-2.0
"""Diag and BM request/response channels and codecs over TCP and serial ports."""

import builtins
import os
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Generic, Literal, TypeVar, Union

_Bytes = Union[bytes, bytearray, memoryview]
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Order = Literal["little", "big"]
_WireOrder = Literal["little", "big", "detect"]
_C = TypeVar("_C", bound="Channel")
_F = TypeVar("_F")
_P = TypeVar("_P", bound="Package")

__version__: str

class Error(OSError): ...

class TimeoutError(Error, builtins.TimeoutError):
    packages: tuple[Package, ...]

class LinkClosedError(Error, builtins.ConnectionError):
    link_state: int

class OpenError(Error):
    target: str | None

class Package:
    @property
    def raw(self) -> bytes: ...
    @property
    def payload(self) -> bytes: ...
    @property
    def type(self) -> int | None: ...
    @property
    def length(self) -> int | None: ...
    def __bytes__(self) -> bytes: ...
    def __len__(self) -> int: ...
    def __hash__(self) -> int: ...

class DiagPackage(Package):
    def __init__(self, raw: bytes, header_byte_order: _Order = "little") -> None: ...
    @property
    def sn(self) -> int | None: ...
    @property
    def subtype(self) -> int | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class BmPackage(Package):
    def __init__(self, raw: bytes, header_byte_order: _Order = "little") -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Response(tuple[_P, ...], Generic[_P]):
    @property
    def payload(self) -> bytes: ...
    @property
    def type(self) -> int | None: ...
    @property
    def sn(self) -> int | None: ...
    @property
    def subtype(self) -> int | None: ...

class Event:
    @property
    def code(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int | None: ...

class PackageStatus:
    @property
    def frames(self) -> int: ...
    @property
    def packages(self) -> int: ...
    @property
    def invalid_length(self) -> bool: ...
    @property
    def no_tail(self) -> bool: ...
    @property
    def check_error(self) -> bool: ...
    @property
    def value(self) -> int: ...

class PackageIterator:
    def __iter__(self) -> PackageIterator: ...
    def __next__(self) -> Package: ...

class Channel:
    def open_tcp(
        self: _C, host: str, port: int, timeout: float = 3.0, *, wait: float = 0.0
    ) -> _C: ...
    def open_serial(self: _C, path: str, baud: int = 115200, *, wait: float = 0.0) -> _C: ...
    def close(self) -> None: ...
    @property
    def is_open(self) -> bool: ...
    def __enter__(self: _C) -> _C: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> bool: ...
    def clear(self) -> None: ...
    def read(
        self, cond_id: int | None, timeout: float | None = 1.0
    ) -> tuple[Package, int | None]: ...
    def packages(self, timeout: float | None = None) -> PackageIterator: ...
    def on_event(self, callback: _F) -> _F: ...
    def off_event(self, callback: Callable[[Event], object]) -> bool: ...
    def on_package(self, callback: _F) -> _F: ...
    def off_package(self, callback: Callable[[Package], object]) -> bool: ...
    def get_property(self, prop_id: int) -> int: ...
    def set_property(self, prop_id: int, value: int) -> None: ...
    def config_log(self, level: int, name: str | None = None, type: int = 0x5002) -> None: ...
    byte_order: _WireOrder
    header_byte_order: _Order
    capacity: int
    write_timeout: float | None
    receive_limit: int
    @property
    def link_state(self) -> int: ...
    @property
    def dropped_packages(self) -> int: ...
    @property
    def status(self) -> PackageStatus: ...
    queue_limit: int
    @property
    def queue_dropped(self) -> int: ...

class DiagChannel(Channel):
    def __init__(self, type_def: _Path | None = None) -> None: ...
    def request(
        self,
        type: int,
        subtype: int = 0,
        payload: _Bytes = b"",
        sn: int | None = None,
        timeout: float | None = 1.0,
    ) -> Response[DiagPackage]: ...
    def write(
        self,
        type: int,
        subtype: int = 0,
        payload: _Bytes = b"",
        sn: int | None = None,
        *,
        condition: bool = True,
        drop_stale: bool = False,
    ) -> int | None: ...
    def read(
        self, cond_id: int | None, timeout: float | None = 1.0
    ) -> tuple[DiagPackage, int | None]: ...
    def packages(  # type: ignore[override]
        self, timeout: float | None = None
    ) -> Iterator[DiagPackage]: ...
    framed: bool

class BmChannel(Channel):
    def __init__(self, crc: bool = False) -> None: ...
    def request(
        self, type: int, payload: _Bytes = b"", timeout: float | None = 1.0
    ) -> Response[BmPackage]: ...
    def write(
        self, type: int, payload: _Bytes = b"", *, condition: bool = True, drop_stale: bool = False
    ) -> int | None: ...
    def read(
        self, cond_id: int | None, timeout: float | None = 1.0
    ) -> tuple[BmPackage, int | None]: ...
    def packages(  # type: ignore[override]
        self, timeout: float | None = None
    ) -> Iterator[BmPackage]: ...
    crc: bool

class Codec:
    def decode(self, data: _Bytes) -> list[Package]: ...
    def reset(self) -> None: ...
    @property
    def status(self) -> PackageStatus: ...
    byte_order: _WireOrder
    header_byte_order: _Order

class DiagCodec(Codec):
    def __init__(self) -> None: ...
    def encode(
        self, type: int, subtype: int = 0, payload: _Bytes = b"", sn: int | None = None
    ) -> bytes: ...
    def decode(self, data: _Bytes) -> list[DiagPackage]: ...  # type: ignore[override]
    framed: bool

class BmCodec(Codec):
    def __init__(self, crc: bool = False) -> None: ...
    def encode(self, type: int, payload: _Bytes = b"") -> bytes: ...
    def decode(self, data: _Bytes) -> list[BmPackage]: ...  # type: ignore[override]
    crc: bool

EVENT_LINK: int
EVENT_PEER_CLOSED: int
EVENT_READ_ERROR: int
EVENT_WRITE_ERROR: int
EVENT_ENDIAN_LITTLE: int
EVENT_ENDIAN_BIG: int
EVENT_DEVICE: int
EVENT_OVERRUN: int
PROP_ENDIAN: int
PROP_PACKAGE_STATUS: int
PROP_DEVICE_CHANGE: int
PROP_PACKAGE_CAPACITY: int
PROP_CLEAR_KEEP: int
PROP_DIAG_FRAME_MODE: int
PROP_BM_CHECK_MODE: int
PROP_SEQUENCE_LIMIT: int
PROP_LINK_STATE: int
PROP_RECEIVE_LIMIT: int
PROP_DROPPED_PACKAGES: int
PROP_WRITE_TIMEOUT: int
LOG_LEVEL_ERROR: int
LOG_LEVEL_WARNING: int
LOG_LEVEL_INFO: int
LOG_LEVEL_DATA: int
LOG_LEVEL_FUNCTION: int
LOG_TYPE_TIME_NAME: int
LOG_TYPE_DATE_NAME: int
LOG_TYPE_READ_FILE: int
LOG_TYPE_WRITE_FILE: int
LOG_TYPE_APPEND: int
LOG_TYPE_TEXT: int
LOG_TYPE_DATA: int
LOG_TYPE_DEFAULT: int
