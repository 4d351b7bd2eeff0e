// pchan built without libpcap (the Windows cross build has none): --pcap says so.
#include "pcapfile.h"

namespace pchan {

struct CPcapWriter::Impl {};

CPcapWriter::CPcapWriter() = default;
CPcapWriter::~CPcapWriter() = default;

bool CPcapWriter::Available() {
    return false;
}

bool CPcapWriter::Open(const std::string&, std::string* pError) {
    *pError = "captures (--pcap) need a pchan built with libpcap; this one was built without it";
    return false;
}

bool CPcapWriter::IsOpen() const {
    return false;
}

bool CPcapWriter::Write(const CaptureRecord&, std::string* pError) {
    *pError = "no capture is open";
    return false;
}

void CPcapWriter::Close() {}

} // namespace pchan
