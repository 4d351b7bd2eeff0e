// CBmChannel: the channel core with a BM codec built in.
#ifndef PC_DIAG_BM_BMCHANNEL_H
#define PC_DIAG_BM_BMCHANNEL_H

#include "diag_bm/bmpackage.h"
#include "protochan/basechan.h"

class CBmChannel : public CBaseChannel {
public:
    CBmChannel();
    ~CBmChannel() override;

protected:
    CBmPackage m_Package;
};

#endif // PC_DIAG_BM_BMCHANNEL_H
