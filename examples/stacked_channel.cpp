// SPDX-License-Identifier: Apache-2.0
// A BM channel stacked on a Diag channel: the Diag channel owns the link, the BM channel
// observes it and decodes every package that the Diag channel does not claim as BM bytes.
// Here the board is first switched to raw mode, in which the Diag channel passes the
// received bytes on as they come. A Write on the stacked BM channel goes down as the Diag
// channel's raw-data request (its frame is sent as it is); its Read waits for the answer.
//
//   stacked_channel (--tcp HOST:PORT | --serial PATH [--baud N]) [--timeout MS]
#include "example_target.h"

namespace {

// Sends a Diag request and waits for its answer; the answer's first payload byte, or -1.
int DiagExchange(IProtocolChannel* pDiag, BYTE byType, BYTE byPayload, DWORD dwTimeout) {
    DiagRequest request{0xFFFFFFFF, 1, byType, 0, &byPayload};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    if (pDiag->Write(&write, sizeof request, 0) == 0)
        return -1;
    PackageBuffer* pAnswer = nullptr;
    ReadArgument read{write.nCondId, nullptr, &pAnswer};
    if (pDiag->Read(&read, 1, dwTimeout, 0) != 1)
        return -1;
    int nStatus = pAnswer->dwSize > 8 ? pAnswer->lpData[8] : -1;
    pDiag->FreePackage(pAnswer);
    return nStatus;
}

} // namespace

int main(int argc, char** argv) {
    OpenArgument target;
    if (!ParseTarget(argc, argv, &target, " [--timeout MS]"))
        return 2;
    DWORD dwTimeout = OptionValue(argc, argv, "--timeout", 2000);

    IProtocolChannel* pDiag = nullptr;
    IProtocolChannel* pBm = nullptr;
    if (!CreateDiagChannel(&pDiag) || !pDiag || !CreateBmChannel(&pBm) || !pBm)
        return 1;
    int nResult = 1;
    if (!pDiag->Open(&target)) {
        std::printf("Open failed\n");
    } else if (DiagExchange(pDiag, 0x62, 1, dwTimeout) != 0) { // 0x62/0: raw mode on
        std::printf("the board did not switch to raw mode\n");
    } else {
        pBm->SetLowerChannel(pDiag, true); // pBm now decodes what pDiag passes on

        const BYTE payload[] = {0x10, 0x20};
        BmRequest bm{0x0001, static_cast<WORD>(sizeof payload), payload};
        WriteArgument write{WRITE_WITH_CONDITION, -1, &bm};
        if (pBm->Write(&write, sizeof bm, 0) == 0) {
            std::printf("the stacked Write failed\n");
        } else {
            PackageBuffer* pPackage = nullptr;
            ReadArgument read{write.nCondId, nullptr, &pPackage};
            if (pBm->Read(&read, 1, dwTimeout, 0) == 1) {
                PrintHex("BM answer on the stacked channel", pPackage->lpData, pPackage->dwSize);
                pBm->FreePackage(pPackage);
                nResult = 0;
            } else {
                std::printf("no BM answer within %u ms\n", unsigned(dwTimeout));
            }
        }
        pBm->Close(); // leaves pDiag: a stacked channel only stops observing it
    }
    pDiag->Close();
    ReleaseBmChannel(pBm);
    ReleaseDiagChannel(pDiag);
    return nResult;
}
