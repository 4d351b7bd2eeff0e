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
    rate the library does not offer.
    """

    target = None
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
                                scope["OpenError"]};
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
    py::object error = type(code, message);
    for (const auto& [pszName, value] : attributes)
        error.attr(pszName) = value;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string OsMessage(int nErrno) {
    return std::system_category().message(nErrno);
}

} // namespace pcpy
