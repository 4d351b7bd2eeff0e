// SPDX-License-Identifier: Apache-2.0
// The Win32 backends of the platform layer, checked against the system itself: the C
// runtime's formatting conventions, code-page conversion, path helpers with both
// separators, appending files, thread message queues, the console a host already has,
// the log's files beside the executable, and a socket opened by a thread that ends.
#include "platform/console.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/thread_message.h"
#include "platform/win32_support.h"

#include "commchan.h"
#include "constants.h"
#include "protochan/tracelog.h"
#include "support/commreceiver.h"
#include "support/tcppeer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// --- Formatting: msvcrt's conventions, cut to the buffer ------------------------------

struct WideFormatCase {
    const char* lpszName;
    size_t cchBuffer;
    std::wstring strExpected;
};

size_t FormatSample(wchar_t* lpszBuffer, size_t cchBuffer) {
    // "%s" and "%ls" take wide text in a wide format, "%hs" and "%S" narrow text.
    return pc::sys::FormatWide(lpszBuffer, cchBuffer, L"%s|%hs|%S|%ls|%I64d|%08x", L"wide",
                               "narrow", "upper", L"long", static_cast<long long>(1) << 40,
                               0xBEEFu);
}

const WideFormatCase kWideFormatCases[] = {
    {"everything_fits", 64, L"wide|narrow|upper|long|1099511627776|0000beef"},
    {"exactly_fits", 46, L"wide|narrow|upper|long|1099511627776|0000beef"},
    {"cut_by_one", 45, L"wide|narrow|upper|long|1099511627776|0000bee"},
    {"cut_inside_an_argument", 8, L"wide|na"},
    {"room_for_the_terminator_only", 1, L""},
};

void PrintTo(const WideFormatCase& c, std::ostream* pStream) {
    *pStream << c.lpszName;
}

class WideFormat : public ::testing::TestWithParam<WideFormatCase> {};

TEST_P(WideFormat, FollowsTheWindowsConventionAndCuts) {
    const WideFormatCase& c = GetParam();
    wchar_t szBuffer[64];
    std::wmemset(szBuffer, L'#', 64);
    size_t cch = FormatSample(szBuffer, c.cchBuffer);
    EXPECT_EQ(std::wstring(szBuffer), c.strExpected);
    EXPECT_EQ(cch, c.strExpected.size());
    // Nothing beyond the buffer given was touched.
    for (size_t i = c.cchBuffer; i < 64; ++i)
        ASSERT_EQ(szBuffer[i], L'#') << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, WideFormat, ::testing::ValuesIn(kWideFormatCases),
                         [](const ::testing::TestParamInfo<WideFormatCase>& info) {
                             return std::string(info.param.lpszName);
                         });

TEST(NarrowFormat, TakesWideTextForUpperSAndCuts) {
    char szBuffer[16];
    std::memset(szBuffer, '#', sizeof(szBuffer));
    EXPECT_EQ(pc::sys::FormatNarrow(szBuffer, 16, "%s-%S-%u", "a", L"b", 7u), 5u);
    EXPECT_STREQ(szBuffer, "a-b-7");
    std::memset(szBuffer, '#', sizeof(szBuffer));
    EXPECT_EQ(pc::sys::FormatNarrow(szBuffer, 4, "%s", "abcdef"), 3u);
    EXPECT_STREQ(szBuffer, "abc");
    EXPECT_EQ(szBuffer[4], '#');
}

// --- Code-page conversion -------------------------------------------------------------

TEST(TextConversion, CutsToTheBufferAndMarksWhatTheCodePageLacks) {
    char szNarrow[8];
    std::memset(szNarrow, '#', sizeof(szNarrow));
    EXPECT_EQ(pc::sys::WideToNarrow(L"abcdefghij", szNarrow, 5), 4u);
    EXPECT_STREQ(szNarrow, "abcd");
    EXPECT_EQ(szNarrow[5], '#');
    EXPECT_EQ(pc::sys::WideToNarrow(L"abc", szNarrow, 0), 0u);
    EXPECT_EQ(pc::sys::WideToNarrow(nullptr, szNarrow, sizeof(szNarrow)), 0u);
    EXPECT_STREQ(szNarrow, "");
    // CJK has no place in a Western code page: the system's default character stands in.
    if (::GetACP() == 1252) {
        EXPECT_EQ(pc::sys::WideToNarrow(L"x\u4E2Dy\u00E9", szNarrow, sizeof(szNarrow)), 4u);
        EXPECT_STREQ(szNarrow, "x?y\xE9");
    }

    wchar_t szWide[8];
    std::wmemset(szWide, L'#', 8);
    EXPECT_EQ(pc::sys::NarrowToWide("abcdefghij", szWide, 5), 4u);
    EXPECT_STREQ(szWide, L"abcd");
    EXPECT_EQ(szWide[5], L'#');
    if (::GetACP() == 1252) {
        EXPECT_EQ(pc::sys::NarrowToWide("\xE9t\xE9", szWide, 8), 3u);
        EXPECT_STREQ(szWide, L"\u00E9t\u00E9");
    }
}

TEST(TextConversion, LongTextIsCutToWholeCharacters) {
    // Longer than any buffer the log uses, so the cut path is the one taken.
    std::wstring strLong(10000, L'w');
    std::vector<char> buffer(8192, '#');
    EXPECT_EQ(pc::sys::WideToNarrow(strLong.c_str(), buffer.data(), buffer.size()), 8191u);
    EXPECT_EQ(std::strlen(buffer.data()), 8191u);
}

// --- Path helpers ---------------------------------------------------------------------

struct PathCase {
    const wchar_t* lpszPath;
    const wchar_t* lpszFileName;
    const wchar_t* lpszExtension;
    const wchar_t* lpszDirectory; // after PathRemoveFileSpec
    bool bRemoved;
    bool bRelative;
};

const PathCase kPathCases[] = {
    {L"C:\\dir\\name.ext", L"name.ext", L".ext", L"C:\\dir", true, false},
    {L"C:/dir/name.ext", L"name.ext", L".ext", L"C:/dir", true, false},
    {L"C:\\name", L"name", L"", L"C:\\", true, false},
    {L"C:\\", L"C:\\", L"", L"C:\\", false, false},
    {L"C:name.txt", L"name.txt", L".txt", L"C:", true, false},
    {L"\\\\server\\share\\f.log", L"f.log", L".log", L"\\\\server\\share", true, false},
    {L"\\top.ini", L"top.ini", L".ini", L"\\", true, false},
    {L"sub\\name.a.b", L"name.a.b", L".b", L"sub", true, true},
    {L"mixed/sep\\x.y", L"x.y", L".y", L"mixed/sep", true, true},
    {L"dir.d\\noext", L"noext", L"", L"dir.d", true, true},
    {L"a\\b\\", L"b\\", L"", L"a\\b", true, true},
    {L"name. txt", L"name. txt", L"", L"", true, true},
    {L"plain", L"plain", L"", L"", true, true},
    {L"", L"", L"", L"", false, true},
};

TEST(PathHelpers, GiveTheShellHelpersResultsForBothSeparators) {
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(testing::Message()
                     << "path " << testing::PrintToString(std::wstring(c.lpszPath)));
        EXPECT_STREQ(pc::sys::PathFindFileName(c.lpszPath), c.lpszFileName);
        EXPECT_STREQ(pc::sys::PathFindExtension(c.lpszPath), c.lpszExtension);
        EXPECT_EQ(pc::sys::PathIsRelative(c.lpszPath), c.bRelative);
        wchar_t szPath[pc::sys::kMaxPath];
        std::wcscpy(szPath, c.lpszPath);
        EXPECT_EQ(pc::sys::PathRemoveFileSpec(szPath), c.bRemoved);
        EXPECT_STREQ(szPath, c.lpszDirectory);
    }
    EXPECT_EQ(pc::sys::PathSeparator(), L'\\');
    EXPECT_TRUE(pc::sys::IsPathSeparator(L'/'));
    EXPECT_EQ(pc::sys::PathFindFileName(nullptr), nullptr);
    EXPECT_FALSE(pc::sys::PathRemoveFileSpec(nullptr));
}

TEST(ModulePath, NamesTheExecutableAndALoadedDll) {
    wchar_t szExe[pc::sys::kMaxPath];
    ASSERT_TRUE(pc::sys::GetModulePath(nullptr, szExe, pc::sys::kMaxPath));
    EXPECT_FALSE(pc::sys::PathIsRelative(szExe));
    EXPECT_STREQ(pc::sys::PathFindFileName(szExe), L"win32_test.exe");

    // The lower module is a DLL of this program: the handle names its file.
    HMODULE hCommChan = ::GetModuleHandleW(L"commchan.dll");
    ASSERT_NE(hCommChan, nullptr);
    wchar_t szDll[pc::sys::kMaxPath];
    ASSERT_TRUE(pc::sys::GetModulePath(hCommChan, szDll, pc::sys::kMaxPath));
    EXPECT_STREQ(pc::sys::PathFindFileName(szDll), L"commchan.dll");

    // A name that does not fit is refused whole, not cut.
    wchar_t szSmall[8];
    std::wmemset(szSmall, L'#', 8);
    EXPECT_FALSE(pc::sys::GetModulePath(nullptr, szSmall, 8));
    EXPECT_STREQ(szSmall, L"");
}

TEST(Directories, TempDirectoryAndCreatingOne) {
    wchar_t szTemp[pc::sys::kMaxPath];
    ASSERT_TRUE(pc::sys::GetTempDirectory(szTemp, pc::sys::kMaxPath));
    size_t cch = std::wcslen(szTemp);
    ASSERT_GT(cch, 0u);
    EXPECT_EQ(szTemp[cch - 1], L'\\');
    EXPECT_TRUE(pc::sys::IsDirectory(szTemp));
    wchar_t szSmall[2];
    EXPECT_FALSE(pc::sys::GetTempDirectory(szSmall, 2));
    EXPECT_STREQ(szSmall, L"");

    pctest::TempDir dir;
    std::wstring strNew = (dir / "made").wstring();
    bool bExisted = true;
    EXPECT_TRUE(pc::sys::CreateOneDirectory(strNew.c_str(), &bExisted));
    EXPECT_FALSE(bExisted);
    EXPECT_TRUE(pc::sys::IsDirectory(strNew.c_str()));
    EXPECT_TRUE(pc::sys::CreateOneDirectory(strNew.c_str(), &bExisted));
    EXPECT_TRUE(bExisted);
    std::wstring strOrphan = (dir / "missing" / "child").wstring();
    EXPECT_FALSE(pc::sys::CreateOneDirectory(strOrphan.c_str(), nullptr));
    EXPECT_FALSE(pc::sys::IsDirectory(strOrphan.c_str()));
}

// --- Files ----------------------------------------------------------------------------

bool WriteText(const pc::sys::FileHandle& hFile, const char* lpszText) {
    uint32_t dwWritten = 0;
    return pc::sys::FileWrite(hFile, lpszText, static_cast<uint32_t>(std::strlen(lpszText)),
                              &dwWritten) &&
           dwWritten == std::strlen(lpszText);
}

TEST(Files, EmptiedOnRequestAndWrittenAtTheRealEnd) {
    pctest::TempDir dir;
    auto path = dir / "log.txt";
    pctest::WriteFile(path, "old content\r\n");

    {
        pc::sys::FileHandle hFile = pc::sys::FileOpenForAppend(path.wstring().c_str());
        ASSERT_TRUE(hFile);
        EXPECT_EQ(pc::sys::FileSize(hFile), 13u) << "opening keeps the content";
        ASSERT_TRUE(pc::sys::FileTruncate(hFile));
        EXPECT_EQ(pc::sys::FileSize(hFile), 0u);
        ASSERT_TRUE(WriteText(hFile, "one\r\n"));
        EXPECT_EQ(pc::sys::FileSize(hFile), 5u);
        pc::sys::FileFlush(hFile);
    }

    // Two writers on one file: each line lands after the other's, none is overwritten, and
    // both handles name the same file.
    pc::sys::FileHandle hFirst = pc::sys::FileOpenForAppend(path.wstring().c_str());
    pc::sys::FileHandle hSecond = pc::sys::FileOpenForAppend(path.wstring().c_str());
    ASSERT_TRUE(hFirst);
    ASSERT_TRUE(hSecond);
    pc::sys::FileId idFirst, idSecond, idOther;
    ASSERT_TRUE(pc::sys::FileGetId(hFirst, &idFirst));
    ASSERT_TRUE(pc::sys::FileGetId(hSecond, &idSecond));
    EXPECT_EQ(idFirst, idSecond);
    pc::sys::FileHandle hOther = pc::sys::FileOpenForAppend((dir / "other.txt").wstring().c_str());
    ASSERT_TRUE(pc::sys::FileGetId(hOther, &idOther));
    EXPECT_FALSE(idOther == idFirst);
    ASSERT_TRUE(WriteText(hFirst, "two\r\n"));
    ASSERT_TRUE(WriteText(hSecond, "three\r\n"));
    ASSERT_TRUE(WriteText(hFirst, "four\r\n"));
    EXPECT_EQ(pc::sys::FileSize(hSecond), 23u);
    hFirst.Reset();
    hSecond.Reset();
    EXPECT_EQ(pctest::ReadFile(path), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST(Files, RefusesWhatCannotBeOpenedOrWritten) {
    pctest::TempDir dir;
    EXPECT_FALSE(pc::sys::FileOpenForAppend((dir / "no" / "such" / "dir.txt").wstring().c_str()));
    EXPECT_FALSE(pc::sys::FileOpenForAppend(nullptr));
    EXPECT_FALSE(pc::sys::FileOpenForAppend(L""));
    const pc::sys::FileHandle hNone;
    uint32_t dwWritten = 7;
    EXPECT_FALSE(pc::sys::FileWrite(hNone, "x", 1, &dwWritten));
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_EQ(pc::sys::FileSize(hNone), 0u);
    EXPECT_FALSE(pc::sys::FileTruncate(hNone));
    pc::sys::FileId id;
    EXPECT_FALSE(pc::sys::FileGetId(hNone, &id));
}

// --- Threads and their message queues -------------------------------------------------

struct Mailbox {
    std::atomic<uint32_t> dwSeenId{0};
    pc::sys::Event ready{true};
    pc::sys::Event release{true};
    std::vector<pc::ThreadMessage> messages;
    int nLastResult = 99;
};

unsigned MailboxMain(void* pArg) {
    auto* pBox = static_cast<Mailbox*>(pArg);
    pc::EnsureMessageQueue();
    pBox->dwSeenId = pc::sys::CurrentThreadId();
    pBox->ready.Set();
    pBox->release.Wait(pc::sys::kInfinite);
    for (;;) {
        pc::ThreadMessage msg{};
        int nResult = pc::GetThreadMessage(&msg);
        pBox->nLastResult = nResult;
        if (nResult <= 0)
            break;
        pBox->messages.push_back(msg);
    }
    return 0;
}

TEST(ThreadMessages, QueueMadeEarlyKeepsPostsInOrderUntilQuit) {
    Mailbox box;
    auto pThread = pc::sys::Thread::Start(&MailboxMain, &box);
    ASSERT_NE(pThread, nullptr);
    ASSERT_TRUE(box.ready.Wait(10000));
    EXPECT_EQ(box.dwSeenId.load(), pThread->Id());
    // Posted while the thread is not yet reading: the queue made early keeps them.
    EXPECT_TRUE(pc::PostThreadMessageTo(pThread->Id(), WM_CHANNEL_DATA, 0x1234, 5));
    EXPECT_TRUE(pc::PostThreadMessageTo(pThread->Id(), WM_CHANNEL_DATA + 1,
                                        static_cast<uintptr_t>(-1), -7));
    EXPECT_TRUE(pc::PostThreadMessageTo(pThread->Id(), pc::kQuitMessage, 0, 0));
    EXPECT_FALSE(pThread->Wait(0)); // still held
    box.release.Set();
    ASSERT_TRUE(pThread->Wait(10000));
    EXPECT_EQ(box.nLastResult, 0);
    ASSERT_EQ(box.messages.size(), 2u);
    EXPECT_EQ(box.messages[0].message, static_cast<uint32_t>(WM_CHANNEL_DATA));
    EXPECT_EQ(box.messages[0].wParam, 0x1234u);
    EXPECT_EQ(box.messages[0].lParam, 5);
    EXPECT_EQ(box.messages[1].wParam, static_cast<uintptr_t>(-1));
    EXPECT_EQ(box.messages[1].lParam, -7);
    // An ended thread has no queue any more.
    EXPECT_FALSE(pc::PostThreadMessageTo(pThread->Id(), WM_CHANNEL_DATA, 0, 1));
    EXPECT_EQ(pc::GetThreadMessage(nullptr), -1);
}

// --- Console --------------------------------------------------------------------------

// Under the system's rules a process has at most one console: AllocConsole fails while
// one is attached. That is the probe; a console it makes is let go again.
bool HasConsole() {
    if (!::AllocConsole())
        return true;
    ::FreeConsole();
    return false;
}

TEST(Console, LeavesTheHostItsOwnConsole) {
    ::AllocConsole(); // the host's console, whether it had one or not
    ASSERT_TRUE(HasConsole());
    pc::sys::ConsoleHandle hConsole = pc::sys::ConsoleCreate(L"win32_test");
    ASSERT_TRUE(hConsole);
    pc::sys::ConsoleShow(hConsole, true);
    pc::sys::ConsoleShow(hConsole, false);
    hConsole.Reset();
    EXPECT_TRUE(HasConsole()) << "freeing the log's console detached the host";
}

TEST(Console, OneMadeForTheLogsGoesWithTheLastOfThem) {
    ::FreeConsole();
    ASSERT_FALSE(HasConsole());
    pc::sys::ConsoleHandle hFirst = pc::sys::ConsoleCreate(L"first");
    pc::sys::ConsoleHandle hSecond = pc::sys::ConsoleCreate(L"second");
    ASSERT_TRUE(hFirst);
    ASSERT_TRUE(hSecond);
    EXPECT_TRUE(HasConsole());
    hFirst.Reset();
    EXPECT_TRUE(HasConsole()) << "the second log still mirrors to it";
    hSecond.Reset();
    EXPECT_FALSE(HasConsole());
    hSecond.Reset(); // harmless
}

// --- The log's files beside the executable --------------------------------------------

std::wstring DateName(const wchar_t* lpszBase) {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    wchar_t szName[64];
    std::swprintf(szName, 64, L"%ls_%04u_%02u_%02u.log", lpszBase, st.wYear, st.wMonth, st.wDay);
    return szName;
}

TEST(TraceLogFiles, LieInLogBesideTheExecutableWithBackslashes) {
    wchar_t szExe[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(nullptr, szExe, MAX_PATH), 0u);
    std::wstring strExeDir(szExe, std::wcsrchr(szExe, L'\\'));
    const std::wstring strBefore = DateName(L"win32_test_log");

    CTraceLog log;
    ASSERT_TRUE(log.Open(L"win32_test_log", LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
    const std::wstring strAfter = DateName(L"win32_test_log");
    const std::wstring strPath = log.LogPath();
    EXPECT_EQ(strPath.find(L'/'), std::wstring::npos)
        << "path: " << testing::PrintToString(strPath);
    const std::wstring strDir = strExeDir + L"\\Log\\";
    EXPECT_TRUE(strPath == strDir + strBefore || strPath == strDir + strAfter)
        << testing::PrintToString(strPath);

    EXPECT_TRUE(log.LogFormatW(LOG_LEVEL_INFO, L"wide %s, narrow %hs, %d", L"text", "text", 42));
    EXPECT_TRUE(log.LogStringW(LOG_LEVEL_INFO, L"caf\u00E9"));
    EXPECT_TRUE(log.Close());

    std::filesystem::path file(strPath);
    std::vector<std::string> lines = pctest::SplitLines(pctest::ReadFile(file));
    ASSERT_EQ(lines.size(), 2u);
    // "[yyyy-mm-dd hh:mm:ss:mmm] " then the text.
    ASSERT_GT(lines[0].size(), 26u);
    EXPECT_EQ(lines[0].substr(26), "wide text, narrow text, 42");
    if (::GetACP() == 1252) {
        EXPECT_EQ(lines[1].substr(26), "caf\xE9");
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(file.parent_path(), ec); // only when no other log is there
}

// --- A socket channel opened by a thread that ends ------------------------------------

TEST(SocketChannel, KeepsReadingAfterTheOpeningThreadEnded) {
    // Windows calls off the I/O a thread started when that thread ends; the channel must
    // not take that for a link failure.
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_SOCKET));
    CCommReceiver receiver;
    ASSERT_TRUE(receiver.Start(pChannel));
    ASSERT_TRUE(pChannel->SetReceiver(WM_CHANNEL_DATA, 1, receiver.ThreadId()));

    OpenArgument argument{};
    argument.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    argument.dwPortNum = peer.Port();
    argument.dwAddress = CTcpPeer::kLoopbackAddress;
    argument.dwConnectTimeout = 5000;
    BOOL bOpened = FALSE;
    std::thread opener([&] { bOpened = pChannel->Open(&argument); });
    opener.join();
    ASSERT_TRUE(bOpened);
    ASSERT_TRUE(peer.WaitConnected());

    const std::string strHello = "still here";
    ASSERT_TRUE(peer.Send(strHello.data(), strHello.size()));
    ASSERT_TRUE(receiver.WaitForBytes(strHello.size()));
    std::vector<uint8_t> bytes = receiver.Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), strHello);

    char acReply[] = "ok";
    EXPECT_EQ(pChannel->Write(acReply, 2, 0), 2u);
    EXPECT_TRUE(peer.WaitReceived(2));

    pChannel->Close();
    ASSERT_TRUE(receiver.Sync());
    EXPECT_TRUE(receiver.Events().empty());
    ReleaseChannel(pChannel);
    receiver.Stop();
}

} // namespace
