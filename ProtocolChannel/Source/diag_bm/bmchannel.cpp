#include "bmchannel.h"

#include "entry.h"

CBmChannel::CBmChannel() {
    m_lpProtocolPackage = &m_Package;
    LoadLogConfig(g_hModule);
}

CBmChannel::~CBmChannel() { m_lpProtocolPackage = nullptr; }
