// CDiagChannel: the channel core with a Diag codec built in.
#ifndef PC_DIAG_BM_DIAGCHANNEL_H
#define PC_DIAG_BM_DIAGCHANNEL_H

#include "diag_bm/diagpackage.h"
#include "protochan/basechan.h"

class CDiagChannel : public CBaseChannel {
public:
    CDiagChannel();
    ~CDiagChannel() override;

protected:
    CDiagPackage m_Package;
};

#endif // PC_DIAG_BM_DIAGCHANNEL_H
