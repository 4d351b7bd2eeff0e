// The capture through libpcap. Each record goes out in one write: the stream's buffer
// holds a whole record, and it is flushed after each one, so that a kill leaves no
// record half written.
#include "pcapfile.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace pchan {

struct CPcapWriter::Impl {
    pcap_t* pPcap = nullptr;
    pcap_dumper_t* pDumper = nullptr;
    std::vector<char> buffer;
};

CPcapWriter::CPcapWriter() : m_pImpl(std::make_unique<Impl>()) {}

CPcapWriter::~CPcapWriter() {
    Close();
}

bool CPcapWriter::Available() {
    return true;
}

bool CPcapWriter::Open(const std::string& path, std::string* pError) {
    Close();
    m_Path = path == "-" ? std::string("standard output") : path;
    const bool bStdout = path == "-";
    // Standard output gets a stream of its own (on a copy of the descriptor), so that
    // closing the capture leaves stdout as it was.
    std::FILE* pFile = nullptr;
    if (bStdout) {
        // A reader that goes away is a write error to report, not a signal that ends us.
        std::signal(SIGPIPE, SIG_IGN);
        const int nFd = ::dup(STDOUT_FILENO);
        pFile = nFd < 0 ? nullptr : ::fdopen(nFd, "wb");
        if (!pFile && nFd >= 0)
            ::close(nFd);
    } else {
        pFile = std::fopen(path.c_str(), "wb");
    }
    if (!pFile) {
        *pError = "cannot write the capture " + m_Path + ": " + std::strerror(errno);
        return false;
    }
    m_pImpl->buffer.resize(kCaptureSnapLength + 64);
    std::setvbuf(pFile, m_pImpl->buffer.data(), _IOFBF, m_pImpl->buffer.size());
    m_pImpl->pPcap = pcap_open_dead(kCaptureLinkType, static_cast<int>(kCaptureSnapLength));
    if (!m_pImpl->pPcap) {
        std::fclose(pFile);
        *pError = "cannot start a capture (out of memory)";
        return false;
    }
    m_pImpl->pDumper = pcap_dump_fopen(m_pImpl->pPcap, pFile);
    if (!m_pImpl->pDumper) {
        *pError = "cannot write the capture " + m_Path + ": " + pcap_geterr(m_pImpl->pPcap);
        std::fclose(pFile);
        Close();
        return false;
    }
    // The file header at once: a capture killed before its first record still opens.
    if (pcap_dump_flush(m_pImpl->pDumper) != 0) {
        *pError = "cannot write the capture " + m_Path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    m_nRecords = 0;
    return true;
}

bool CPcapWriter::IsOpen() const {
    return m_pImpl->pDumper != nullptr;
}

bool CPcapWriter::Write(const CaptureRecord& record, std::string* pError) {
    if (!m_pImpl->pDumper) {
        *pError = "no capture is open";
        return false;
    }
    const Bytes bytes = BuildCaptureRecord(record);
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(record.nMicros / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(record.nMicros % 1000000);
    header.len = static_cast<bpf_u_int32>(bytes.size());
    header.caplen = header.len < kCaptureSnapLength ? header.len : kCaptureSnapLength;
    pcap_dump(reinterpret_cast<u_char*>(m_pImpl->pDumper), &header, bytes.data());
    if (pcap_dump_flush(m_pImpl->pDumper) != 0 || std::ferror(pcap_dump_file(m_pImpl->pDumper))) {
        *pError = "cannot write the capture " + m_Path + ": " + std::strerror(errno);
        return false;
    }
    ++m_nRecords;
    return true;
}

void CPcapWriter::Close() {
    if (m_pImpl->pDumper)
        pcap_dump_close(m_pImpl->pDumper);
    m_pImpl->pDumper = nullptr;
    if (m_pImpl->pPcap)
        pcap_close(m_pImpl->pPcap);
    m_pImpl->pPcap = nullptr;
}

} // namespace pchan
