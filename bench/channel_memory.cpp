// SPDX-License-Identifier: Apache-2.0
// What a channel's memory does under a flood and after it: the process's resident set
// before the channel, while a loopback device floods it far past its receive limit, once
// the flood has gone, and after Release.
//
//     channel_memory [--limit=MIB] [--filter=TEXT]
//
// Each case runs in a process of its own (forked before any thread starts), so one case's
// heap does not carry into the next. The device sends one kind of package to a channel
// that does not take them: an observer stuck in its first call holds up delivery
// (unclaimed packages), or a request's answer of many packages is never read (type 16,
// listed in a type_def.def that this program writes beside itself for the run when there
// is none). It sends three times as many packages as the limit would hold at their bytes
// alone. The flood figure is read once the channel has taken everything the device sent;
// "drained" once the stuck observer was let go and had every package kept (or, for the
// answer, once every package of it was read).
//
// Not a timed benchmark: bench/run.sh does not run it. Linux only (/proc/self/statm).
#include "protochan.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool WaitFor(const std::function<bool()>& pred, int nSeconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends a block of frames over and over, up to a total, then keeps the connection open
// (and reads whatever the channel writes) until Stop.
class CFloodDevice {
public:
    CFloodDevice(std::vector<uint8_t> block, uint64_t nBlocks)
        : m_block(std::move(block)), m_nBlocks(nBlocks) {
        m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_nListen, 1);
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CFloodDevice() { Stop(); }
    uint16_t Port() const { return m_nPort; }
    uint64_t Sent() const { return m_nSent; }
    bool Done() const { return m_bDone; }
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_nListen >= 0)
            ::close(m_nListen);
        m_nListen = -1;
    }

private:
    void Run() {
        int nConn = ::accept(m_nListen, nullptr, nullptr);
        if (nConn < 0)
            return;
        for (uint64_t i = 0; i < m_nBlocks && !m_bStop; ++i) {
            size_t nDone = 0;
            while (nDone < m_block.size() && !m_bStop) {
                ssize_t n = ::send(nConn, m_block.data() + nDone, m_block.size() - nDone,
                                   MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                nDone += size_t(n);
                m_nSent += uint64_t(n);
            }
        }
        m_bDone = true;
        char buffer[4096];
        timeval tv{0, 20000};
        ::setsockopt(nConn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!m_bStop && ::recv(nConn, buffer, sizeof buffer, 0) != 0) {
        }
        ::close(nConn);
    }

    std::vector<uint8_t> m_block;
    uint64_t m_nBlocks;
    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::atomic<uint64_t> m_nSent{0};
    std::atomic<bool> m_bDone{false}, m_bStop{false};
    std::thread m_thread;
};

// Holds up delivery in its first call until let go; counts and gives back the rest.
class CStuckObserver : public IProtocolObserver {
public:
    std::atomic<bool> m_bGo{false};
    std::atomic<uint64_t> m_nPackages{0};
    DWORD OnChannelEvent(DWORD, PackageBuffer* pPackage) override {
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        if (m_nPackages++ == 0)
            WaitFor([&] { return m_bGo.load(); }, 600);
        pPackage->pfnRelease(pPackage);
        return 0;
    }
};

struct Case {
    const char* lpszName;
    bool bBm;
    WORD wPayload; // bytes after the package's header
    bool bAnswer;  // the packages are an answer nobody reads, not unclaimed ones
};

// One frame of the package the case floods with, made by the library's own codec.
std::vector<uint8_t> FrameOf(const Case& c) {
    std::vector<uint8_t> payload(c.wPayload, 0x5A);
    IProtocolPackage* pCodec = nullptr;
    BYTE* pFrame = nullptr;
    DWORD dwSize = 0;
    if (c.bBm) {
        CreateBmPackage(&pCodec);
        BmRequest request{0x0001, c.wPayload, payload.data()};
        pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize);
    } else {
        CreateDiagPackage(&pCodec);
        // sn 0, the sn of the channel's first request; subtype 0 does not end type 16.
        DiagRequest request{0, c.wPayload, BYTE(c.bAnswer ? 16 : 0x10), 0, payload.data()};
        pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize);
    }
    std::vector<uint8_t> frame(pFrame, pFrame + dwSize);
    pCodec->FreeBuffer(pFrame);
    (c.bBm ? ReleaseBmPackage : ReleaseDiagPackage)(pCodec);
    return frame;
}

double MiB(long nKiB) {
    return double(nKiB) / 1024.0;
}

int RunCase(const Case& c, DWORD dwLimit) {
    const long nBase = ResidentKiB();
    const size_t nPackageBytes = size_t(c.bBm ? 4 : 8) + c.wPayload;
    const uint64_t nPackages = 3 * uint64_t(dwLimit) / nPackageBytes;
    const std::vector<uint8_t> frame = FrameOf(c);
    std::vector<uint8_t> block;
    while (block.size() < 64 * 1024)
        block.insert(block.end(), frame.begin(), frame.end());
    const uint64_t nPerBlock = block.size() / frame.size();
    const uint64_t nBlocks = (nPackages + nPerBlock - 1) / nPerBlock;
    CFloodDevice device(block, nBlocks);

    IProtocolChannel* pChannel = nullptr;
    if (!(c.bBm ? CreateBmChannel(&pChannel) : CreateDiagChannel(&pChannel)))
        return 1;
    CStuckObserver observer;
    if (!c.bAnswer)
        pChannel->AddObserver(&observer);
    pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, dwLimit);
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = device.Port();
    if (!pChannel->Open(&arg)) {
        std::fprintf(stderr, "%s: Open failed\n", c.lpszName);
        return 1;
    }
    DiagRequest request{0xFFFFFFFF, 0, 16, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    if (c.bAnswer && pChannel->Write(&write, sizeof request, 0) == 0) {
        std::fprintf(stderr, "%s: Write failed\n", c.lpszName);
        return 1;
    }

    // Everything the device sent read from the link and decoded.
    ICommChannel* pLink = nullptr;
    pChannel->GetLowerChannel(&pLink, true);
    const uint64_t nTotal = nBlocks * block.size();
    bool bTaken = WaitFor([&] {
        DWORD dwRead = 0, dwPending = 1;
        pChannel->GetProperty(0, PROP_LINK_BYTES_READ, &dwRead);
        pLink->GetProperty(0, COMM_PROP_RECEIVE_PENDING, &dwPending);
        return device.Done() && dwRead == DWORD(nTotal) && dwPending == 0;
    });
    const long nFlood = ResidentKiB();
    DWORD dwDropped = 0;
    pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped);
    const uint64_t nSent = nBlocks * nPerBlock;

    // The flood goes: delivered to the observer, or read.
    uint64_t nKept = nSent - dwDropped;
    if (!c.bAnswer) {
        observer.m_bGo = true;
        WaitFor([&] { return observer.m_nPackages == nKept; });
        // The process thread gives the memory back once it has nothing left to deliver.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        ReadArgument read{write.nCondId, nullptr, nullptr};
        PackageBuffer* pPackage = nullptr;
        read.ppPackage = &pPackage;
        for (uint64_t i = 0; i < nKept && pChannel->Read(&read, 1, 0, 0) == 1; ++i)
            pChannel->FreePackage(pPackage);
    }
    const long nDrained = ResidentKiB();
    pChannel->Close();
    (c.bBm ? ReleaseBmChannel : ReleaseDiagChannel)(pChannel);
    device.Stop();
    const long nAfter = ResidentKiB();

    std::printf("%-34s %6zu %10llu %10llu %9.1f %9.1f %7.2f %9.1f %9.1f%s\n", c.lpszName,
                nPackageBytes, (unsigned long long)nSent, (unsigned long long)nKept, MiB(nBase),
                MiB(nFlood), double(nFlood - nBase) / (double(dwLimit) / 1024.0), MiB(nDrained),
                MiB(nAfter), bTaken ? "" : "  (the flood was not all taken in time)");
    std::fflush(stdout);
    return 0;
}

// Writes type_def.def beside this program when there is none; returns its path if it did.
std::string WriteTypeDef() {
    char szExe[4096];
    ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    if (n <= 0)
        return {};
    szExe[n] = '\0';
    std::string path(szExe);
    path = path.substr(0, path.rfind('/') + 1) + "type_def.def";
    if (::access(path.c_str(), F_OK) == 0)
        return {};
    std::ofstream out(path);
    out << "type definitions for channel_memory\n\ntype=16,subtype=2\n";
    return path;
}

} // namespace

int main(int argc, char** argv) {
    DWORD dwLimit = RECEIVE_LIMIT_DEFAULT;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--limit=", 8) == 0)
            dwLimit = DWORD(std::atol(argv[i] + 8)) << 20;
        else if (std::strncmp(argv[i], "--filter=", 9) == 0)
            filter = argv[i] + 9;
    }
    const Case cases[] = {
        {"BM, unclaimed", true, 0, false},
        {"Diag, unclaimed", false, 0, false},
        {"Diag, unclaimed", false, 56, false},
        {"Diag, unclaimed", false, 1016, false},
        {"Diag, an answer nobody reads", false, 0, true},
        {"Diag, an answer nobody reads", false, 1016, true},
    };
    const std::string typeDef = WriteTypeDef();
    std::printf("receive limit %.0f MiB; RSS in MiB; flood/limit = (flood - before) / limit\n",
                double(dwLimit) / 1048576.0);
    std::printf("%-34s %6s %10s %10s %9s %9s %7s %9s %9s\n", "case", "bytes", "sent", "kept",
                "before", "flood", "/limit", "drained", "released");
    int nStatus = 0;
    for (const Case& c : cases) {
        if (!filter.empty() && std::string(c.lpszName).find(filter) == std::string::npos)
            continue;
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0)
            std::_Exit(RunCase(c, dwLimit));
        int nWait = 0;
        ::waitpid(pid, &nWait, 0);
        if (!WIFEXITED(nWait) || WEXITSTATUS(nWait) != 0)
            nStatus = 1;
    }
    if (!typeDef.empty())
        std::remove(typeDef.c_str());
    return nStatus;
}
