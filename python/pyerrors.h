// SPDX-License-Identifier: Apache-2.0
// The module's exceptions: protochan.Error and the three kinds a caller tells apart.
#ifndef PROTOCHAN_PYTHON_PYERRORS_H
#define PROTOCHAN_PYTHON_PYERRORS_H

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace pcpy {

namespace py = pybind11;

struct CErrorTypes {
    py::object error;      // protochan.Error (an OSError)
    py::object timeout;    // protochan.TimeoutError, also a builtins.TimeoutError
    py::object linkClosed; // protochan.LinkClosedError, also a ConnectionError
    py::object open;       // protochan.OpenError
    py::object kind;       // _kind(base, errno): base, or base and the PEP 3151 class of errno
};

// Creates the classes in the module. Called once, from the module's init.
void DefineErrors(py::module_& module);
const CErrorTypes& Errors();

using ErrorAttributes = std::initializer_list<std::pair<const char*, py::object>>;

// Raises type(errno, message) with the given attributes set; nErrno 0 gives errno None.
// An OpenError or LinkClosedError whose errno has a built-in class (ECONNREFUSED:
// ConnectionRefusedError, EPIPE: BrokenPipeError, ...) is an instance of that class too.
[[noreturn]] void Raise(const py::object& type, int nErrno, const std::string& message,
                        ErrorAttributes attributes = {});

// The system's words for an errno value.
std::string OsMessage(int nErrno);

} // namespace pcpy

#endif // PROTOCHAN_PYTHON_PYERRORS_H
