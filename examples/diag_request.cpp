// SPDX-License-Identifier: Apache-2.0
// One Diag request and its response: Write frames the request and leaves a condition for
// the answer (same sequence number and type); Read waits for it. An answer that spans
// several packages (a type listed in type_def.def) is read package by package with the
// same condition id, until Read hands back -1.
//
//   diag_request (--tcp HOST:PORT | --serial PATH [--baud N]) [--type T] [--timeout MS]
#include "example_target.h"

int main(int argc, char** argv) {
    OpenArgument target;
    if (!ParseTarget(argc, argv, &target, " [--type T] [--timeout MS]"))
        return 2;
    BYTE byType = static_cast<BYTE>(OptionValue(argc, argv, "--type", 0x3B));
    DWORD dwTimeout = OptionValue(argc, argv, "--timeout", 2000);

    IProtocolChannel* pChannel = nullptr;
    if (!CreateDiagChannel(&pChannel) || !pChannel)
        return 1;
    int nResult = 1;
    if (pChannel->Open(&target)) {
        const BYTE payload[] = {0x01, 0x02, 0x03, 0x04};
        DiagRequest request{};
        request.dwSn = 0xFFFFFFFF; // the codec numbers the request
        request.wLength = sizeof payload;
        request.byType = byType;
        request.bySubtype = 0;
        request.pPayload = payload;
        WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
        if (pChannel->Write(&write, sizeof request, 0) > 0) {
            ReadArgument read{write.nCondId, nullptr, nullptr};
            int nPackages = 0;
            do {
                PackageBuffer* pResponse = nullptr;
                read.ppPackage = &pResponse;
                if (pChannel->Read(&read, 1, dwTimeout, 0) != 1)
                    break; // timed out: the condition is gone, read.nCondId is -1
                std::printf("response package %d: ", ++nPackages);
                PrintDiagPackage(pResponse);
                pChannel->FreePackage(pResponse);
            } while (read.nCondId != -1); // -1: the response is complete
            if (nPackages > 0 && read.nCondId == -1)
                nResult = 0;
            else
                std::printf("no complete response within %u ms\n", unsigned(dwTimeout));
        } else {
            std::printf("Write failed\n");
        }
        pChannel->Close();
    } else {
        std::printf("Open failed\n");
    }
    ReleaseDiagChannel(pChannel);
    return nResult;
}
