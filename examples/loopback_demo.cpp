// SPDX-License-Identifier: Apache-2.0
// Opens a Diag channel on a TCP peer on the loopback interface, lets the peer send two
// frames, prints what the channel's observer receives, and closes the channel again.
// Uses only the public headers and the shared libraries.
#include "protochan.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
static void CloseSocket(socket_t s) {
    closesocket(s);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
static void CloseSocket(socket_t s) {
    close(s);
}
#endif

namespace {

class PrintingObserver : public IProtocolObserver {
public:
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        std::printf("  observer: event %u\n", unsigned(dwEvent));
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        std::printf("  observer: package of %u bytes:", unsigned(pPackage->dwSize));
        for (DWORD i = 0; i < pPackage->dwSize; ++i)
            std::printf(" %02X", pPackage->lpData[i]);
        std::printf("\n");
        ++m_nPackages;
        pPackage->pfnRelease(pPackage);
        return 0;
    }
    std::atomic<int> m_nPackages{0};
};

} // namespace

int main() {
#if defined(_WIN32)
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    socket_t listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::printf("cannot listen on the loopback interface\n");
        return 1;
    }
    unsigned nPort = ntohs(addr.sin_port);
    std::printf("peer: listening on 127.0.0.1:%u\n", nPort);

    // The peer answers like a board would: two Diag frames (big-endian headers).
    std::thread peer([listener] {
        socket_t conn = accept(listener, nullptr, nullptr);
        const unsigned char frames[] = {0x7E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09,
                                        0x3B, 0x00, 0x41, 0x7E, 0x7E, 0x00, 0x00,
                                        0x00, 0x02, 0x00, 0x08, 0x3C, 0x01, 0x7E};
        send(conn, reinterpret_cast<const char*>(frames), sizeof frames, 0);
        char buf[64];
        recv(conn, buf, sizeof buf, 0); // until the channel closes the link
        CloseSocket(conn);
    });

    IProtocolChannel* pChannel = nullptr;
    if (!CreateDiagChannel(&pChannel) || !pChannel) {
        std::printf("CreateDiagChannel failed\n");
        return 1;
    }
    pChannel->ConfigLog(L"loopback_demo", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0);
    PrintingObserver observer;
    pChannel->AddObserver(&observer);

    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = nPort;
    std::printf("channel: Open(socket 127.0.0.1:%u)\n", nPort);
    if (!pChannel->Open(&arg)) {
        std::printf("channel: Open failed\n");
        ReleaseDiagChannel(pChannel);
        return 1;
    }
    std::printf("channel: open; waiting for the peer's frames\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (observer.m_nPackages < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("channel: %d packages delivered; Close\n", observer.m_nPackages.load());
    pChannel->Close();
    ReleaseDiagChannel(pChannel);
    peer.join();
    CloseSocket(listener);
    std::printf("done: the trace log is in the folder Log beside this program\n");
    return observer.m_nPackages == 2 ? 0 : 1;
}
