// SPDX-License-Identifier: Apache-2.0
// The exception classes are written in Python: they need several bases (an OSError of
// ours that is also a builtins.TimeoutError or ConnectionError) and a str() that leaves
// out an unknown errno, which C++ type objects would make long-winded.
#include "pyerrors.h"

#include <pybind11/eval.h>

#include <system_error>

namespace pcpy {

namespace {

constexpr const char* kErrorSource = R"(
import builtins
import errno as _errno


class Error(OSError):
    """A call of a channel or codec failed.

    errno is the reason's code, an errno value (ETIMEDOUT, EPIPE, ENOTCONN, ECANCELED,
    EINVAL, EAGAIN or the system's own code of a failed link), or None where the library
    gives none;
    strerror says what happened in words.
    """

    def __str__(self):
        if self.strerror is None:
            return super().__str__()
        if self.errno is None:
            return str(self.strerror)
        return f"[Errno {self.errno}] {self.strerror}"


class TimeoutError(Error, builtins.TimeoutError):
    """No answer within the time-out, or the link did not take a request in time.

    packages holds the packages of a multi-package answer that did come before the
    time-out (empty for a single-package answer).
    """

    packages = ()


class LinkClosedError(Error, builtins.ConnectionError):
    """The link is gone: the device closed it, reading or writing it failed, the channel
    is not open, or it was closed while the call waited.

    link_state is the event that ended the link (EVENT_PEER_CLOSED, EVENT_READ_ERROR,
    EVENT_WRITE_ERROR), or 0 when the channel itself is closed.
    """

    link_state = 0


class OpenError(Error):
    """Opening the link failed.

    target names what was being opened ("127.0.0.1:5000", "/dev/ttyUSB0 at 115200
    baud"); errno is the system's code (ECONNREFUSED, ENOENT, ...) or EINVAL for a baud
    rate the library does not offer. Where the code has a class of its own among the
    built-in exceptions, the error is one of those too: ConnectionRefusedError,
    FileNotFoundError, PermissionError, TimeoutError (the connect time-out), ...
    """

    target = None


# The built-in classes of PEP 3151 that an errno value makes an error of ours also be.
_BUILTIN_KINDS = {
    OpenError: {
        _errno.ECONNREFUSED: builtins.ConnectionRefusedError,
        _errno.ECONNRESET: builtins.ConnectionResetError,
        _errno.ECONNABORTED: builtins.ConnectionAbortedError,
        _errno.ETIMEDOUT: builtins.TimeoutError,
        _errno.ENOENT: builtins.FileNotFoundError,
        _errno.EACCES: builtins.PermissionError,
        _errno.EPERM: builtins.PermissionError,
        _errno.EISDIR: builtins.IsADirectoryError,
        _errno.ENOTDIR: builtins.NotADirectoryError,
    },
    LinkClosedError: {
        _errno.EPIPE: builtins.BrokenPipeError,
        _errno.ESHUTDOWN: builtins.BrokenPipeError,
        _errno.ECONNRESET: builtins.ConnectionResetError,
        _errno.ECONNABORTED: builtins.ConnectionAbortedError,
    },
}
_made = {}


def _kind(base, code):
    """The class to raise for base with errno code: base itself, or a class that is both
    base and the built-in class of that code, named as base is."""
    builtin = _BUILTIN_KINDS.get(base, {}).get(code)
    if builtin is None:
        return base
    kind = _made.get((base, builtin))
    if kind is None:
        kind = type(base.__name__, (base, builtin), {
            "__module__": base.__module__,
            "__qualname__": base.__qualname__,
            "__doc__": base.__doc__,
            "_public": base,
        })
        _made[(base, builtin)] = kind
    return kind


def _rebuild(base, args, state):
    error = _kind(base, args[0] if args else None)(*args)
    error.__dict__.update(state)
    return error


def _reduce(self):
    # The classes made by _kind cannot be found by name: pickle the public class.
    return (_rebuild, (type(self).__dict__.get("_public", type(self)), self.args, self.__dict__))


Error.__reduce__ = _reduce
)";

CErrorTypes* g_pErrors = nullptr;

} // namespace

void DefineErrors(py::module_& module) {
    py::dict scope;
    scope["__name__"] = module.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kErrorSource, scope);
    // Lives as long as the process: the module cannot be unloaded.
    g_pErrors = new CErrorTypes{scope["Error"], scope["TimeoutError"], scope["LinkClosedError"],
                                scope["OpenError"], scope["_kind"]};
    module.attr("_rebuild") = scope["_rebuild"];
    module.attr("Error") = g_pErrors->error;
    module.attr("TimeoutError") = g_pErrors->timeout;
    module.attr("LinkClosedError") = g_pErrors->linkClosed;
    module.attr("OpenError") = g_pErrors->open;
}

const CErrorTypes& Errors() {
    return *g_pErrors;
}

void Raise(const py::object& type, int nErrno, const std::string& message,
           ErrorAttributes attributes) {
    py::object code = nErrno != 0 ? py::object(py::int_(nErrno)) : py::object(py::none());
    const py::object kind = g_pErrors->kind(type, code);
    py::object error = kind(code, message);
    for (const auto& [pszName, value] : attributes)
        error.attr(pszName) = value;
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string OsMessage(int nErrno) {
    return std::system_category().message(nErrno);
}

} // namespace pcpy
