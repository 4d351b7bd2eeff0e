// SPDX-License-Identifier: Apache-2.0
// import protochan: the library's channels and codecs for Python.
#include "pychannel.h"
#include "pycodec.h"
#include "pyerrors.h"
#include "pypackage.h"
#include "pyruntime.h"

#include "protochan.h"

namespace py = pybind11;

namespace {

// Python names equal the C macro names, except that the events lose their CHANNEL_ prefix:
// CHANNEL_EVENT_LINK becomes protochan.EVENT_LINK. A new constant needs only one more row here.
void AddConstants(py::module_& module) {
    const std::pair<const char*, unsigned> constants[] = {
        {"EVENT_LINK", CHANNEL_EVENT_LINK},
        {"EVENT_PEER_CLOSED", CHANNEL_EVENT_PEER_CLOSED},
        {"EVENT_READ_ERROR", CHANNEL_EVENT_READ_ERROR},
        {"EVENT_WRITE_ERROR", CHANNEL_EVENT_WRITE_ERROR},
        {"EVENT_ENDIAN_LITTLE", CHANNEL_EVENT_ENDIAN_LITTLE},
        {"EVENT_ENDIAN_BIG", CHANNEL_EVENT_ENDIAN_BIG},
        {"EVENT_DEVICE", CHANNEL_EVENT_DEVICE},
        {"EVENT_OVERRUN", CHANNEL_EVENT_OVERRUN},
        {"PROP_ENDIAN", PROP_ENDIAN},
        {"PROP_PACKAGE_STATUS", PROP_PACKAGE_STATUS},
        {"PROP_DEVICE_CHANGE", PROP_DEVICE_CHANGE},
        {"PROP_PACKAGE_CAPACITY", PROP_PACKAGE_CAPACITY},
        {"PROP_CLEAR_KEEP", PROP_CLEAR_KEEP},
        {"PROP_DIAG_FRAME_MODE", PROP_DIAG_FRAME_MODE},
        {"PROP_BM_CHECK_MODE", PROP_BM_CHECK_MODE},
        {"PROP_SEQUENCE_LIMIT", PROP_SEQUENCE_LIMIT},
        {"PROP_LINK_STATE", PROP_LINK_STATE},
        {"PROP_RECEIVE_LIMIT", PROP_RECEIVE_LIMIT},
        {"PROP_DROPPED_PACKAGES", PROP_DROPPED_PACKAGES},
        {"PROP_WRITE_TIMEOUT", PROP_WRITE_TIMEOUT},
        {"LOG_LEVEL_ERROR", LOG_LEVEL_ERROR},
        {"LOG_LEVEL_WARNING", LOG_LEVEL_WARNING},
        {"LOG_LEVEL_INFO", LOG_LEVEL_INFO},
        {"LOG_LEVEL_DATA", LOG_LEVEL_DATA},
        {"LOG_LEVEL_FUNCTION", LOG_LEVEL_FUNCTION},
        {"LOG_TYPE_TIME_NAME", LOG_TYPE_TIME_NAME},
        {"LOG_TYPE_DATE_NAME", LOG_TYPE_DATE_NAME},
        {"LOG_TYPE_READ_FILE", LOG_TYPE_READ_FILE},
        {"LOG_TYPE_WRITE_FILE", LOG_TYPE_WRITE_FILE},
        {"LOG_TYPE_APPEND", LOG_TYPE_APPEND},
        {"LOG_TYPE_TEXT", LOG_TYPE_TEXT},
        {"LOG_TYPE_DATA", LOG_TYPE_DATA},
        {"LOG_TYPE_DEFAULT", LOG_TYPE_DEFAULT},
    };
    // Each value becomes a plain Python int attribute of the module, not an enum member, so
    // callers can compare it directly with the numbers the channel methods take and return.
    for (const auto& [pszName, nValue] : constants)
        module.attr(pszName) = nValue;
}

} // namespace

// The name given to the macro must match the file name of the built extension, because Python
// looks for an init function made from it. An exception thrown in this body makes the import fail
// with a Python error.
PYBIND11_MODULE(protochan, module) {
    module.doc() = R"(Diag and BM request/response channels and codecs over TCP and serial ports.

DiagChannel and BmChannel talk to a device; DiagCodec and BmCodec frame and decode
bytes on their own. Failures raise Error or one of its kinds: TimeoutError,
LinkClosedError, OpenError.)";
    module.attr("__version__") = PROTOCHAN_VERSION_STRING;
    // The exception types come first, before the classes whose methods raise them. The exit hook
    // is registered last, once the rest has succeeded; it takes no arguments and finds the open
    // channels through the registry in CPyChannel.
    pcpy::DefineErrors(module);
    pcpy::BindPackages(module);
    pcpy::BindChannels(module);
    pcpy::BindCodecs(module);
    AddConstants(module);
    // Channels still open at exit are closed while the interpreter still runs, so that no
    // thread of theirs calls back into a finalizing interpreter.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { pcpy::CPyChannel::CloseAll(); }));
}
