// SPDX-License-Identifier: Apache-2.0
// A board on a serial port whose byte order is not known yet: the channel sends the
// byte-order probe (one frame in each order), the board answers the one it understands,
// and the channel learns the order from that answer.
//
//   serial_port --serial PATH [--baud N] [--timeout MS]
#include "example_target.h"

int main(int argc, char** argv) {
    OpenArgument target;
    if (!ParseTarget(argc, argv, &target, " [--timeout MS]"))
        return 2;
    if (ReadOpenArgument(&target).nChannelType != CHANNEL_TYPE_UART) {
        std::fprintf(stderr, "%s: needs --serial PATH\n", argv[0]);
        return 2;
    }
    DWORD dwTimeout = OptionValue(argc, argv, "--timeout", 2000);

    IProtocolChannel* pChannel = nullptr;
    if (!CreateDiagChannel(&pChannel) || !pChannel)
        return 1;
    // High byte: the order in which we want the headers (little-endian); low byte: the
    // board's order, to be detected.
    pChannel->SetProperty(0, PROP_ENDIAN, ENDIAN_LITTLE << 8 | ENDIAN_DETECT);
    int nResult = 1;
    std::printf("opening %s at %u baud\n", target.lpszDevicePath, unsigned(target.dwBaudrate));
    if (pChannel->Open(&target)) {
        // While the order is being detected, a request of type 0 goes out as the probe; any
        // other request is refused until then (ENCODE_ENDIAN_UNKNOWN).
        DiagRequest probe{};
        probe.dwSn = 0xFFFFFFFF; // reads the same in both orders; matches by type
        probe.byType = 0;
        WriteArgument write{WRITE_WITH_CONDITION, -1, &probe};
        PackageBuffer* pAnswer = nullptr;
        ReadArgument read{-1, nullptr, &pAnswer};
        if (pChannel->Write(&write, sizeof probe, 0) > 0) {
            read.nCondId = write.nCondId;
            if (pChannel->Read(&read, 1, dwTimeout, 0) == 1) {
                DWORD dwEndian = 0;
                pChannel->GetProperty(0, PROP_ENDIAN, &dwEndian);
                std::printf("the board answered: ");
                PrintDiagPackage(pAnswer);
                std::printf("its byte order: %s\n",
                            (dwEndian & 0xFF) == ENDIAN_BIG ? "big-endian" : "little-endian");
                pChannel->FreePackage(pAnswer);
                nResult = (dwEndian & 0xFF) == ENDIAN_DETECT ? 1 : 0;
            } else {
                std::printf("no answer to the probe within %u ms\n", unsigned(dwTimeout));
            }
        }
        pChannel->Close();
    } else {
        std::printf("Open failed\n");
    }
    ReleaseDiagChannel(pChannel);
    return nResult;
}
