// SPDX-License-Identifier: Apache-2.0
// A BM request and its response with the CRC-16 check value. BM has no sequence numbers:
// each answer goes to the oldest request still waiting, one package per answer.
//
//   bm_crc (--tcp HOST:PORT | --serial PATH [--baud N]) [--type T] [--timeout MS]
#include "example_target.h"

int main(int argc, char** argv) {
    OpenArgument target;
    if (!ParseTarget(argc, argv, &target, " [--type T] [--timeout MS]"))
        return 2;
    WORD wType = static_cast<WORD>(OptionValue(argc, argv, "--type", 0x0001));
    DWORD dwTimeout = OptionValue(argc, argv, "--timeout", 2000);

    IProtocolChannel* pChannel = nullptr;
    if (!CreateBmChannel(&pChannel) || !pChannel)
        return 1;
    // CRC-16 (XMODEM) instead of the default 16-bit checksum, for what is sent and
    // what is accepted; may be changed while the channel is open.
    pChannel->SetProperty(0, PROP_BM_CHECK_MODE, 1);
    int nResult = 1;
    if (pChannel->Open(&target)) {
        const BYTE payload[] = {'p', 'i', 'n', 'g', '!'}; // odd: the codec pads one byte
        BmRequest request{wType, static_cast<WORD>(sizeof payload), payload};
        WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
        PackageBuffer* pResponse = nullptr;
        if (pChannel->Write(&write, sizeof request, 0) > 0) {
            ReadArgument read{write.nCondId, nullptr, &pResponse};
            if (pChannel->Read(&read, 1, dwTimeout, 0) == 1) {
                // Type and length in the user's byte order, the check value taken off.
                const BYTE* p = pResponse->lpData;
                if (pResponse->dwSize >= 4) {
                    std::printf("response: type 0x%04X, length %u; ", ReadLe16(p),
                                unsigned(ReadLe16(p + 2)));
                    PrintHex("payload", p + 4, pResponse->dwSize - 4);
                    nResult = 0;
                }
                pChannel->FreePackage(pResponse);
            } else {
                std::printf("no response within %u ms\n", unsigned(dwTimeout));
            }
        } else {
            std::printf("Write failed\n");
        }
        pChannel->Close();
    } else {
        std::printf("Open failed\n");
    }
    ReleaseBmChannel(pChannel);
    return nResult;
}
