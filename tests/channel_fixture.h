// SPDX-License-Identifier: Apache-2.0
// A Diag channel whose trace log goes to a file in a fresh directory, read back as texts.
#ifndef PC_TESTS_CHANNEL_FIXTURE_H
#define PC_TESTS_CHANNEL_FIXTURE_H

#include "protochan.h"
#include "protochan/basechan.h"
#include "protochan/packageheap.h"
#include "support/fakelower.h"
#include "support/recordingobserver.h"
#include "support/tcppeer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pctest {

// Open on a loopback TCP peer at this port.
inline OpenArgument SocketArgument(uint16_t wPort) {
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = wPort;
    return arg;
}

} // namespace pctest

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = pc::LivePackageBuffers();
        ASSERT_TRUE(CreateDiagChannel(&m_pChannel));
        ConfigureLog(m_pChannel, "chan.log", LOG_LEVEL_INFO);
    }
    void TearDown() override {
        if (m_pChannel) {
            m_pChannel->Close();
            ReleaseDiagChannel(m_pChannel);
        }
        EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart) << "package records leaked";
    }

    // Points a channel's log at <dir>/<name>, text file only, at the given level.
    void ConfigureLog(IProtocolChannel* pChannel, const std::string& name, DWORD dwLevel) {
        std::wstring path = (m_dir / name).wstring();
        ASSERT_TRUE(pChannel->ConfigLog(path.c_str(), LOG_TYPE_TEXT, dwLevel, 0, 0));
    }

    // The texts of the log's lines, timestamps removed.
    std::vector<std::string> LogTexts(const std::string& name = "chan.log") {
        std::vector<std::string> texts;
        for (const std::string& line : pctest::SplitLines(pctest::ReadFile(m_dir / name))) {
            if (line.size() >= 26 && line[0] == '[' && line[24] == ']')
                texts.push_back(line.substr(26));
            else
                texts.push_back(line);
        }
        return texts;
    }
    bool Logged(const std::string& text, const std::string& name = "chan.log") {
        auto texts = LogTexts(name);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // True when the texts appear in this order (others may stand between them).
    bool LoggedInOrder(const std::vector<std::string>& expected,
                       const std::string& name = "chan.log") {
        auto texts = LogTexts(name);
        auto it = texts.begin();
        for (const std::string& text : expected) {
            it = std::find(it, texts.end(), text);
            if (it == texts.end())
                return false;
            ++it;
        }
        return true;
    }
    CBaseChannel* Base() { return static_cast<CBaseChannel*>(m_pChannel); }
    // Starts the peer (if need be) and opens the channel on it, connected.
    void OpenOnPeer(CTcpPeer& peer, IProtocolChannel* pChannel = nullptr) {
        if (peer.Port() == 0) {
            ASSERT_TRUE(peer.Start());
        }
        OpenArgument arg = pctest::SocketArgument(peer.Port());
        ASSERT_TRUE((pChannel ? pChannel : m_pChannel)->Open(&arg));
        ASSERT_TRUE(peer.WaitConnected());
    }

    pctest::TempDir m_dir;
    // Outlives TearDown's Close, which still talks to an attached link.
    FakeLower m_lower;
    RecordingObserver m_observer;
    IProtocolChannel* m_pChannel = nullptr;
    int64_t m_nLiveAtStart = 0;
};

#endif // PC_TESTS_CHANNEL_FIXTURE_H
