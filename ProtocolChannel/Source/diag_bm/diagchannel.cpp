#include "diagchannel.h"

#include "entry.h"

CDiagChannel::CDiagChannel() {
    m_lpProtocolPackage = &m_Package;
    LoadLogConfig(g_hModule);
}

CDiagChannel::~CDiagChannel() { m_lpProtocolPackage = nullptr; }
