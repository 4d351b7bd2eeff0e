// Request/response round trip through a Diag channel over loopback TCP, next to a raw
// socket ping-pong of the same frames, and the threads and memory an open channel costs.
// The device is a thread that answers every frame with the same frame (same sn and type:
// a valid response).
#include "protochan.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Echoes every complete frame back; ends when the peer closes.
class EchoDevice {
public:
    EchoDevice() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_nListen, 4);
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~EchoDevice() {
        ::shutdown(m_nListen, SHUT_RDWR);
        ::close(m_nListen);
        m_thread.join();
    }
    uint16_t Port() const { return m_nPort; }

private:
    void Serve() {
        for (;;) {
            int nConn = ::accept(m_nListen, nullptr, nullptr);
            if (nConn < 0)
                return;
            int nOne = 1;
            ::setsockopt(nConn, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
            std::vector<uint8_t> pending;
            uint8_t buf[65536];
            for (;;) {
                ssize_t n = ::recv(nConn, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                pending.insert(pending.end(), buf, buf + n);
                // Answer each complete 7E ... 7E frame.
                size_t nStart = 0;
                for (;;) {
                    if (pending.size() - nStart < 2 || pending[nStart] != 0x7E)
                        break;
                    auto it = std::find(pending.begin() + nStart + 1, pending.end(), 0x7E);
                    if (it == pending.end())
                        break;
                    size_t nEnd = size_t(it - pending.begin()) + 1;
                    ::send(nConn, pending.data() + nStart, nEnd - nStart, MSG_NOSIGNAL);
                    nStart = nEnd;
                }
                pending.erase(pending.begin(), pending.begin() + nStart);
            }
            ::close(nConn);
        }
    }
    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::thread m_thread;
};

std::vector<uint8_t> Payload(size_t n) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i)
        payload[i] = uint8_t(i * 7 + 1) == 0x7E ? 0x11 : uint8_t(i * 7 + 1);
    return payload;
}

void ChannelRoundTrip(benchmark::State& state) {
    EchoDevice device;
    IProtocolChannel* pChannel = nullptr;
    CreateDiagChannel(&pChannel);
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = device.Port();
    if (!pChannel->Open(&arg)) {
        state.SkipWithError("Open failed");
        ReleaseDiagChannel(pChannel);
        return;
    }
    std::vector<uint8_t> payload = Payload(size_t(state.range(0)));
    for (auto _ : state) {
        DiagRequest request{0xFFFFFFFF, WORD(payload.size()), 0x3B, 0, payload.data()};
        WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
        if (pChannel->Write(&write, sizeof request, 0) == 0) {
            state.SkipWithError("Write failed");
            break;
        }
        PackageBuffer* pPackage = nullptr;
        ReadArgument read{write.nCondId, nullptr, &pPackage};
        if (pChannel->Read(&read, 1, 2000, 0) != 1) {
            state.SkipWithError("no response");
            break;
        }
        pChannel->FreePackage(pPackage);
    }
    state.SetItemsProcessed(state.iterations());
    pChannel->Close();
    ReleaseDiagChannel(pChannel);
}

void RawPingPong(benchmark::State& state) {
    EchoDevice device;
    int nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(device.Port());
    ::connect(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int nOne = 1;
    ::setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    // The same frame the channel writes for its first request.
    IProtocolPackage* pCodec = nullptr;
    CreateDiagPackage(&pCodec);
    std::vector<uint8_t> payload = Payload(size_t(state.range(0)));
    DiagRequest request{0, WORD(payload.size()), 0x3B, 0, payload.data()};
    BYTE* pFrame = nullptr;
    DWORD dwFrame = 0;
    pCodec->EncodeData(&request, sizeof request, &pFrame, &dwFrame);
    std::vector<uint8_t> back(dwFrame);
    for (auto _ : state) {
        ::send(nSocket, pFrame, dwFrame, MSG_NOSIGNAL);
        size_t nGot = 0;
        while (nGot < dwFrame) {
            ssize_t n = ::recv(nSocket, back.data() + nGot, dwFrame - nGot, 0);
            if (n <= 0)
                break;
            nGot += size_t(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
    pCodec->FreeBuffer(pFrame);
    ReleaseDiagPackage(pCodec);
    ::close(nSocket);
}

int CountThreads() {
    int n = 0;
    if (DIR* pDir = ::opendir("/proc/self/task")) {
        while (dirent* pEntry = ::readdir(pDir))
            n += pEntry->d_name[0] != '.';
        ::closedir(pDir);
    }
    return n;
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Threads and resident memory that open channels add, per channel.
void CostPerOpenChannel() {
    constexpr int kChannels = 50;
    // The kernel completes connections to a listening socket by itself, up to its backlog.
    int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(nListen, 2 * kChannels);
    ::getsockname(nListen, reinterpret_cast<sockaddr*>(&addr), &len);
    int nThreads = CountThreads();
    long nKiB = ResidentKiB();
    std::vector<IProtocolChannel*> channels;
    for (int i = 0; i < kChannels; ++i) {
        IProtocolChannel* pChannel = nullptr;
        CreateDiagChannel(&pChannel);
        OpenArgument arg{};
        arg.nChannelType = CHANNEL_TYPE_SOCKET;
        arg.dwAddress = 0x7F000001;
        arg.dwPortNum = ntohs(addr.sin_port);
        if (!pChannel->Open(&arg))
            std::printf("channel %d did not open\n", i);
        channels.push_back(pChannel);
    }
    std::printf("per open socket channel: %.1f threads, %.0f KiB resident\n",
                double(CountThreads() - nThreads) / kChannels,
                double(ResidentKiB() - nKiB) / kChannels);
    for (IProtocolChannel* pChannel : channels) {
        pChannel->Close();
        ReleaseDiagChannel(pChannel);
    }
    ::close(nListen);
}

} // namespace

BENCHMARK(ChannelRoundTrip)->Arg(0)->Arg(256)->Arg(2048)->UseRealTime();
BENCHMARK(RawPingPong)->Arg(0)->Arg(256)->Arg(2048)->UseRealTime();

int main(int argc, char** argv) {
    CostPerOpenChannel();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
