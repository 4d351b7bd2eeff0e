// SPDX-License-Identifier: Apache-2.0
// The Python classes Channel, DiagChannel and BmChannel, and their documentation.
#include "pychannel.h"

#include "pyruntime.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <filesystem>

namespace pcpy {

namespace {

class CPyDiagChannel : public CPyChannel {
public:
    explicit CPyDiagChannel(const char* lpszTypeDef) : CPyChannel(EProtocol::Diag, lpszTypeDef) {}
};

class CPyBmChannel : public CPyChannel {
public:
    CPyBmChannel() : CPyChannel(EProtocol::Bm) {}
};

template <class T, class... A> std::shared_ptr<T> MakeChannel(A... args) {
    auto pChannel = std::make_shared<T>(args...);
    CPyChannel::Register(pChannel);
    return pChannel;
}

// type_def: None, or a path (str, bytes or os.PathLike).
std::shared_ptr<CPyDiagChannel> MakeDiagChannel(const py::object& typeDef) {
    if (typeDef.is_none())
        return MakeChannel<CPyDiagChannel>(nullptr);
    const std::string path = WithoutNul(
        py::module_::import("os").attr("fsdecode")(typeDef).cast<std::string>(), "type_def");
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        const int nError = std::filesystem::exists(path, ec) ? EINVAL : ENOENT;
        // An OSError as open() gives: FileNotFoundError for a file that is not there.
        PyErr_SetObject(PyExc_OSError,
                        py::make_tuple(nError,
                                       nError == ENOENT ? "no such type_def file"
                                                        : "type_def is not a regular file",
                                       path)
                            .ptr());
        throw py::error_already_set();
    }
    return MakeChannel<CPyDiagChannel>(path.c_str());
}

// The channel of an instance, or null while it is not made yet.
CPyChannel* ChannelOf(PyObject* pSelf) {
    try {
        return py::handle(pSelf).cast<CPyChannel*>();
    } catch (...) {
        return nullptr;
    }
}

// The callbacks a channel holds may hold the channel: the collector must see them.
void SetUpGc(PyHeapTypeObject* pHeapType) {
    PyTypeObject* pType = &pHeapType->ht_type;
    pType->tp_flags |= Py_TPFLAGS_HAVE_GC;
    // Py_VISIT names its arguments visit and arg.
    pType->tp_traverse = [](PyObject* pSelf, visitproc visit, void* arg) -> int {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(pSelf));
#endif
        CPyChannel* pChannel = ChannelOf(pSelf);
        return pChannel ? pChannel->Traverse(visit, arg) : 0;
    };
    pType->tp_clear = [](PyObject* pSelf) -> int {
        if (CPyChannel* pChannel = ChannelOf(pSelf))
            pChannel->ClearCallbacks();
        return 0;
    };
}

constexpr const char* kChannelDoc =
    R"(A protocol channel: requests and their answers over a TCP socket or a serial port.

The common base of DiagChannel and BmChannel. A channel is opened with open_tcp() or
open_serial() and closed with close() or by leaving a with block; it can be opened
again after a close. request() writes a request and returns its answer; write() and
read() do the same in two steps. Packages that answer no request come through
packages() and the callbacks given to on_package(); link events through on_event().

Calls that wait (open, close, request, read, write, packages' iteration) release the
GIL, so other Python threads run meanwhile; request, read and write may be called from
any number of threads at once. Callbacks run on the channel's own threads, one at a
time per thread, with the GIL taken; they may call any method, close() included. An
exception in a callback goes to sys.unraisablehook and does not stop the channel.

Failures raise protochan.TimeoutError, protochan.LinkClosedError, protochan.OpenError
or their base protochan.Error, each with errno and a message that says why.)";

} // namespace

void BindChannels(py::module_& module) {
    BindIterator(module);

    py::class_<CPyChannel, std::shared_ptr<CPyChannel>> channel(module, "Channel", kChannelDoc,
                                                                py::custom_type_setup(SetUpGc));
    channel
        .def(
            "open_tcp",
            [](py::object self, const std::string& host, long long port, double timeout,
               double wait) {
                self.cast<CPyChannel&>().OpenTcp(host, port, timeout, wait);
                return self;
            },
            py::arg("host"), py::arg("port"), py::arg("timeout") = 3.0, py::kw_only(),
            py::arg("wait") = 0.0,
            R"(Connects to host:port over TCP and returns the channel.

host is an IPv4 address ("127.0.0.1") or a name that resolves to one; timeout is how
long the connect may take, in seconds. wait is how many seconds to go on trying while the
connection is refused (a device that is not listening yet); Ctrl-C ends the wait. Raises
OpenError when it cannot connect (a ConnectionRefusedError too when it was refused).)")
        .def(
            "open_serial",
            [](py::object self, const std::string& path, long long baud, double wait) {
                self.cast<CPyChannel&>().OpenSerial(path, baud, wait);
                return self;
            },
            py::arg("path"), py::arg("baud") = 115200, py::kw_only(), py::arg("wait") = 0.0,
            R"(Opens the serial port at path ("/dev/ttyUSB0", a pseudo-terminal) at baud and
returns the channel.

wait is how many seconds to go on trying while the port is not there yet or not yet
usable (a board that reboots goes away and comes back under the same name); Ctrl-C ends
the wait. Raises OpenError when it cannot be opened (a FileNotFoundError too when the
path names nothing).)")
        .def("close", &CPyChannel::Close,
             R"(Closes the channel: its link, its threads, every request still waiting (their
read() raises LinkClosedError). Packages still queued for packages() can be taken
after. Closing a closed channel does nothing.)")
        .def_property_readonly("is_open", &CPyChannel::IsOpen,
                               "Whether the channel was opened and not closed since (its link "
                               "may have ended meanwhile: see link_state).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](CPyChannel& self, py::args) {
                 self.Close();
                 return false;
             })
        .def("clear", &CPyChannel::Clear,
             "Drops what the link and the codec hold, and the packages kept for read().")
        .def("read", &CPyChannel::Read, py::arg("cond_id"), py::arg("timeout") = 1.0,
             R"(Reads one package of the answer to the request that write() returned cond_id for.

Returns (package, next_id): next_id is None once the answer is complete, else the id to
read its next package with (a multi-package answer). With cond_id None it reads the
oldest package that the channel keeps (see capacity), or waits for the next one that
no request claims. timeout is in seconds, None waits without limit. Raises
TimeoutError when nothing came in time (the request is then forgotten),
LinkClosedError when the link ends or the channel closes meanwhile, and Error (errno
EINVAL) for an id no request waits under.)")
        .def("packages", &CPyChannel::Packages, py::arg("timeout") = py::none(),
             R"(An iterator over the packages that answered no request, oldest first.

It waits for each next package; it ends when the channel is closed, when its link has
ended and nothing is left, or when no package came within timeout seconds (None: no
limit). Several iterators share one queue: each package goes to one of them. The
queue keeps at most queue_limit packages; beyond that the oldest are dropped and
counted in queue_dropped.)")
        .def("on_event", &CPyChannel::OnEvent, py::arg("callback"),
             R"(Calls callback(event) with each Event of the channel, on the channel's thread.

Returns callback, so it serves as a decorator. Adding the same callback twice adds it
once.)")
        .def("off_event", &CPyChannel::OffEvent, py::arg("callback"),
             "Stops calling callback; False if it was not registered.")
        .def("on_package", &CPyChannel::OnPackage, py::arg("callback"),
             R"(Calls callback(package) with each package that answered no request, on the
channel's process thread (the package also goes to the queue of packages()). Returns
callback.)")
        .def("off_package", &CPyChannel::OffPackage, py::arg("callback"),
             "Stops calling callback; False if it was not registered.")
        .def("get_property", &CPyChannel::GetProperty, py::arg("prop_id"),
             "Reads a channel property (one of the PROP_* constants) as a number.")
        .def("set_property", &CPyChannel::SetProperty, py::arg("prop_id"), py::arg("value"),
             "Sets a channel property (one of the PROP_* constants).")
        .def("config_log", &CPyChannel::ConfigLog, py::arg("level"), py::arg("name") = py::none(),
             py::arg("type") = LOG_TYPE_DEFAULT,
             R"(Configures the channel's trace log: level is one of LOG_LEVEL_* (0 closes the log),
name the file's name (an absolute path is used as it is; a relative one goes to the
folder "Log" beside the interpreter's executable), type the LOG_TYPE_* bits.)")
        .def_property(
            "byte_order", &CPyChannel::ByteOrder, &CPyChannel::SetByteOrder,
            R"(The device's byte order on the wire: "big" (the default), "little", or "detect"
to learn it from the device's first well-formed answer (see DiagChannel).)")
        .def_property(
            "header_byte_order", &CPyChannel::HeaderByteOrder, &CPyChannel::SetHeaderByteOrder,
            R"(The byte order of the header fields in Package.raw: "little" (the default) or
"big". The packages' fields are read in it either way.)")
        .def_property(
            "capacity", [](CPyChannel& self) { return self.GetProperty(PROP_PACKAGE_CAPACITY); },
            [](CPyChannel& self, long long n) { self.SetProperty(PROP_PACKAGE_CAPACITY, n); },
            "How many unsolicited packages the channel keeps after delivering them, for "
            "read(None).")
        .def_property("write_timeout", &CPyChannel::WriteTimeout, &CPyChannel::SetWriteTimeout,
                      "How long a write to the link may take, in seconds (None: no limit).")
        .def_property(
            "receive_limit", [](CPyChannel& self) { return self.GetProperty(PROP_RECEIVE_LIMIT); },
            [](CPyChannel& self, long long n) { self.SetProperty(PROP_RECEIVE_LIMIT, n); },
            "Bytes each stage of the receive path may hold (setting 0 restores the default).")
        .def_property_readonly(
            "link_state", [](CPyChannel& self) { return self.GetProperty(PROP_LINK_STATE); },
            "0 while the link is usable, else the EVENT_* code that ended it.")
        .def_property_readonly(
            "dropped_packages",
            [](CPyChannel& self) { return self.GetProperty(PROP_DROPPED_PACKAGES); },
            "Unsolicited packages the channel dropped at its receive limit.")
        .def_property_readonly(
            "status",
            [](CPyChannel& self) { return CStatus{self.GetProperty(PROP_PACKAGE_STATUS)}; },
            "The PackageStatus of the channel's last decode.")
        .def_property("queue_limit", &CPyChannel::QueueLimit, &CPyChannel::SetQueueLimit,
                      "How many packages the queue of packages() keeps (0: none).")
        .def_property_readonly("queue_dropped", &CPyChannel::QueueDropped,
                               "Packages dropped from the queue of packages() at its limit.");

    py::class_<CPyDiagChannel, CPyChannel, std::shared_ptr<CPyDiagChannel>>(
        module, "DiagChannel",
        R"(A Diag channel: each answer carries its request's sequence number and type.

    with protochan.DiagChannel().open_tcp("127.0.0.1", 5000) as channel:
        answer = channel.request(0x3B, payload=b"\x01\x02")

request() returns a Response, the packages of the answer: one, or several for a type
that the multi-package table lists. The table is the file type_def names (a path), else
the one PROTOCHAN_TYPE_DEF names, else type_def.def in the folder of the interpreter's
executable; it is read once, here. To learn the device's byte order, set byte_order =
"detect" and send a request of type 0 first.)",
        py::custom_type_setup(SetUpGc))
        .def(py::init(&MakeDiagChannel), py::arg("type_def") = py::none(),
             R"(A Diag channel; type_def, a path, names its multi-package table (the file's form
is in type_def.def beside pchan). Raises FileNotFoundError when there is no such file.)")
        .def(
            "request",
            [](CPyDiagChannel& self, long long type, long long subtype, const py::buffer& payload,
               std::optional<long long> sn, std::optional<double> timeout) {
                CBytes bytes(payload);
                DiagRequest request =
                    MakeDiagRequest(type, subtype, bytes.Data(), bytes.Size(), sn);
                return self.Request(&request, sizeof request, timeout);
            },
            py::arg("type"), py::arg("subtype") = 0, py::arg("payload") = py::bytes(),
            py::arg("sn") = py::none(), py::arg("timeout") = 1.0,
            R"(Sends a request and returns its answer, a Response: the DiagPackages of the
answer (one, or several for a type the multi-package table lists) with its payload, type,
sn and subtype.

sn None lets the channel number the request. timeout is how long each package of the
answer may take, in seconds (None: no limit). Raises TimeoutError (with the packages
that came in .packages), LinkClosedError, or Error when the channel refuses it.)")
        .def(
            "write",
            [](CPyDiagChannel& self, long long type, long long subtype, const py::buffer& payload,
               std::optional<long long> sn, bool condition, bool drop_stale) {
                CBytes bytes(payload);
                DiagRequest request =
                    MakeDiagRequest(type, subtype, bytes.Data(), bytes.Size(), sn);
                return self.Write(&request, sizeof request, condition, drop_stale);
            },
            py::arg("type"), py::arg("subtype") = 0, py::arg("payload") = py::bytes(),
            py::arg("sn") = py::none(), py::kw_only(), py::arg("condition") = true,
            py::arg("drop_stale") = false,
            R"(Sends a request; returns the condition id that read() takes its answer with.

With condition False no answer is awaited (it comes through packages()) and None is
returned. drop_stale drops the packages kept from before that would answer it.)")
        .def_property(
            "framed",
            [](CPyDiagChannel& self) { return self.GetProperty(PROP_DIAG_FRAME_MODE) == 0; },
            [](CPyDiagChannel& self, bool bFramed) {
                self.SetProperty(PROP_DIAG_FRAME_MODE, bFramed ? 0 : 1);
            },
            "Whether packages travel framed and escaped (the default) or one after the other.")
        .def("__repr__", [](CPyDiagChannel& self) { return self.Repr("DiagChannel"); });

    py::class_<CPyBmChannel, CPyChannel, std::shared_ptr<CPyBmChannel>>(
        module, "BmChannel",
        R"(A BM channel: each answer answers the oldest request still waiting.

    with protochan.BmChannel(crc=True).open_serial("/dev/ttyUSB0", 921600) as channel:
        answer = channel.request(0x0001, b"\x01\x02")

Marked packages (payload beginning FF 00) never answer a request; they come through
packages() and on_package().)",
        py::custom_type_setup(SetUpGc))
        .def(py::init([](bool crc) {
                 auto pChannel = MakeChannel<CPyBmChannel>();
                 pChannel->SetProperty(PROP_BM_CHECK_MODE, crc ? 1 : 0);
                 pChannel->m_bCrc = crc;
                 return pChannel;
             }),
             py::arg("crc") = false,
             "A BM channel whose frames end with a CRC-16 (crc True) or the checksum.")
        .def(
            "request",
            [](CPyBmChannel& self, long long type, const py::buffer& payload,
               std::optional<double> timeout) {
                CBytes bytes(payload);
                BmRequest request = MakeBmRequest(type, bytes.Data(), bytes.Size());
                return self.Request(&request, sizeof request, timeout);
            },
            py::arg("type"), py::arg("payload") = py::bytes(), py::arg("timeout") = 1.0,
            R"(Sends a request and returns its answer, a Response of one BmPackage, with its
payload and type.

timeout is in seconds (None: no limit). Raises TimeoutError, LinkClosedError, or Error
when the channel refuses it.)")
        .def(
            "write",
            [](CPyBmChannel& self, long long type, const py::buffer& payload, bool condition,
               bool drop_stale) {
                CBytes bytes(payload);
                BmRequest request = MakeBmRequest(type, bytes.Data(), bytes.Size());
                return self.Write(&request, sizeof request, condition, drop_stale);
            },
            py::arg("type"), py::arg("payload") = py::bytes(), py::kw_only(),
            py::arg("condition") = true, py::arg("drop_stale") = false,
            R"(Sends a request; returns the condition id that read() takes its answer with,
or None with condition False.)")
        .def_property(
            "crc", [](CPyBmChannel& self) { return self.m_bCrc; },
            [](CPyBmChannel& self, bool bCrc) {
                self.SetProperty(PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
                self.m_bCrc = bCrc;
            },
            "Whether frames end with a CRC-16 (True) or the RFC 1071 checksum (False).")
        .def("__repr__", [](CPyBmChannel& self) { return self.Repr("BmChannel"); });
}

} // namespace pcpy
