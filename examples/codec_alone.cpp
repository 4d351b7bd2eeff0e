// SPDX-License-Identifier: Apache-2.0
// The codecs without a channel or a link: frame a request, then cut the frame, arriving
// in two pieces, back into a package. Checks its results against the documented frames.
//
//   codec_alone
#include "example_target.h"

#include <vector>

namespace {

// Frames pRequest with pCodec, compares the frame with the expected bytes, decodes it in
// two chunks and returns the package's bytes.
bool RoundTrip(IProtocolPackage* pCodec, const void* pRequest, DWORD dwSize,
               const std::vector<BYTE>& expected, std::vector<BYTE>* pPackage) {
    BYTE* pFrame = nullptr;
    DWORD dwFrame = 0;
    DWORD dwError = pCodec->EncodeData(pRequest, dwSize, &pFrame, &dwFrame);
    if (dwError != ENCODE_OK) {
        std::printf("EncodeData failed: %u\n", unsigned(dwError));
        return false;
    }
    PrintHex("frame", pFrame, dwFrame);
    bool bSame = std::vector<BYTE>(pFrame, pFrame + dwFrame) == expected;
    // Bytes may arrive cut anywhere; the codec keeps a partial frame between calls.
    pCodec->DecodeData(pFrame, dwFrame / 2);
    DWORD dwWaiting = pCodec->DecodeData(pFrame + dwFrame / 2, dwFrame - dwFrame / 2);
    pCodec->FreeBuffer(pFrame);

    PackageBuffer* pPackages[4] = {};
    DWORD nGot = pCodec->GetPackages(pPackages, 4);
    if (dwWaiting != 1 || nGot != 1) {
        std::printf("expected one package, got %u\n", unsigned(nGot));
        for (DWORD i = 0; i < nGot; ++i)
            pPackages[i]->pfnRelease(pPackages[i]);
        return false;
    }
    PrintHex("package", pPackages[0]->lpData, pPackages[0]->dwSize);
    pPackage->assign(pPackages[0]->lpData, pPackages[0]->lpData + pPackages[0]->dwSize);
    pPackages[0]->pfnRelease(pPackages[0]); // each package carries one reference for us
    if (!bSame)
        std::printf("the frame differs from the documented one\n");
    return bSame;
}

} // namespace

int main() {
    bool bOk = true;

    IProtocolPackage* pDiag = nullptr;
    if (!CreateDiagPackage(&pDiag) || !pDiag)
        return 1;
    // sn 0xFFFFFFFF: the codec assigns 0, then 1, ...; the device's order is big-endian
    // unless PROP_ENDIAN says otherwise.
    DiagRequest diag{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    std::vector<BYTE> package;
    std::printf("Diag, type 0x3B, no payload\n");
    bOk &= RoundTrip(pDiag, &diag, sizeof diag,
                     {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x3B, 0x00, 0x7E}, &package);
    // The decoded header is in the user's order (little-endian): length 8, type 0x3B.
    bOk &= package.size() == 8 && ReadLe16(&package[4]) == 8 && package[6] == 0x3B;
    ReleaseDiagPackage(pDiag);

    IProtocolPackage* pBm = nullptr;
    if (!CreateBmPackage(&pBm) || !pBm)
        return 1;
    pBm->SetProperty(0, PROP_BM_CHECK_MODE, 1); // CRC-16
    BmRequest bm{0x0001, 0, nullptr};
    std::printf("BM, type 0x0001, no payload, CRC-16\n");
    bOk &=
        RoundTrip(pBm, &bm, sizeof bm, {0x7E, 0x00, 0x01, 0x00, 0x00, 0x37, 0x30, 0x7E}, &package);
    // Type and length without the check value: 01 00 00 00.
    bOk &= package.size() == 4 && ReadLe16(&package[0]) == 0x0001 && ReadLe16(&package[2]) == 0;
    ReleaseBmPackage(pBm);

    std::printf(bOk ? "codec round trips: ok\n" : "codec round trips: FAILED\n");
    return bOk ? 0 : 1;
}
