// SPDX-License-Identifier: Apache-2.0
// IPv4 addresses as the proxy takes and shows them: where it listens (--listen
// [ADDR:]PORT) and who may connect (--allow ADDR/MASK).
#ifndef PCHAN_NETADDRESS_H
#define PCHAN_NETADDRESS_H

#include <cstdint>
#include <string>

namespace pchan {

// An IPv4 address and port in host order.
struct Endpoint {
    uint32_t dwAddress = 0;
    uint16_t wPort = 0;

    std::string Text() const; // "127.0.0.1:5000"
};

std::string AddressText(uint32_t dwAddress); // "127.0.0.1"

// "PORT" (on 127.0.0.1) or "ADDR:PORT"; port 0 lets the system pick one. Usage errors
// name the option.
Endpoint ParseListen(const std::string& text, const std::string& option);

// A network a peer's address must lie in: ADDR/N (a prefix of N bits), ADDR/a.b.c.d (a
// mask) or ADDR alone (that address).
struct AllowRule {
    uint32_t dwAddress = 0; // with the host bits cleared
    uint32_t dwMask = 0xFFFFFFFF;
    std::string text; // as given

    bool Admits(uint32_t dwPeer) const { return (dwPeer & dwMask) == dwAddress; }
};

AllowRule ParseAllow(const std::string& text, const std::string& option);

} // namespace pchan

#endif // PCHAN_NETADDRESS_H
