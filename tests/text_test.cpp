// SPDX-License-Identifier: Apache-2.0
// The POSIX text helpers: UTF-8 conversion that never cuts a character, wide formatting
// where "%s" takes a wide string, cut output, and the local time.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

TEST(Text, WideToNarrowIsUtf8) {
    char sz[32];
    EXPECT_EQ(pc::sys::WideToNarrow(L"a\u00e9\u65e5\U0001F600", sz, sizeof sz), 10u);
    EXPECT_STREQ(sz, "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
}

TEST(Text, WideToNarrowNeverCutsACharacter) {
    // "a" + e-acute (2 bytes) + a CJK character (3 bytes): each cut stops before a
    // character that does not fit whole.
    const wchar_t* lpsz = L"a\u00e9\u65e5";
    struct {
        size_t cb;
        const char* lpszExpected;
    } const cases[] = {{1, ""},          {2, "a"},         {3, "a"},
                       {4, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, "a\xC3\xA9\xE6\x97\xA5"}};
    for (const auto& c : cases) {
        char sz[8];
        std::memset(sz, 'Z', sizeof sz);
        size_t n = pc::sys::WideToNarrow(lpsz, sz, c.cb);
        EXPECT_STREQ(sz, c.lpszExpected) << "buffer " << c.cb;
        EXPECT_EQ(n, std::strlen(c.lpszExpected));
        // Nothing beyond the buffer was touched.
        for (size_t i = c.cb; i < sizeof sz; ++i)
            EXPECT_EQ(sz[i], 'Z');
    }
    EXPECT_EQ(pc::sys::WideToNarrow(lpsz, nullptr, 0), 0u);
}

TEST(Text, WideToNarrowReplacesWhatIsNotUnicode) {
    const wchar_t sz[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b',
                          0};
    char out[16];
    pc::sys::WideToNarrow(sz, out, sizeof out);
    EXPECT_STREQ(out, "a??b");
}

TEST(Text, NarrowToWideDecodesAndReplacesMalformed) {
    wchar_t sz[16];
    EXPECT_EQ(pc::sys::NarrowToWide("a\xC3\xA9", sz, 16), 2u);
    EXPECT_STREQ(sz, L"a\u00e9");
    // A lone continuation byte, an overlong form, and a sequence cut by the end.
    pc::sys::NarrowToWide("\x80x\xC0\xAFy\xE6\x97", sz, 16);
    EXPECT_STREQ(sz, L"\uFFFDx\uFFFD\uFFFDy\uFFFD\uFFFD");
    EXPECT_EQ(pc::sys::NarrowToWide("abcdef", sz, 4), 3u);
    EXPECT_STREQ(sz, L"abc");
}

std::wstring Wide(const wchar_t* lpszFmt, ...) {
    wchar_t sz[256];
    va_list args;
    va_start(args, lpszFmt);
    pc::sys::FormatWideV(sz, 256, lpszFmt, args);
    va_end(args);
    return sz;
}

TEST(Text, WideFormatFollowsTheWindowsConvention) {
    EXPECT_EQ(Wide(L"[%s]", L"wide"), L"[wide]");
    EXPECT_EQ(Wide(L"[%ls|%ws]", L"l", L"w"), L"[l|w]");
    EXPECT_EQ(Wide(L"[%hs|%S]", "narrow", "upper"), L"[narrow|upper]");
    EXPECT_EQ(Wide(L"[%c%c]", L'x', L'\u00e9'), L"[x\u00e9]");
    EXPECT_EQ(Wide(L"[%hc%C]", 'n', 'm'), L"[nm]");
    EXPECT_EQ(Wide(L"%-6s|%6s|%.2s", L"ab", L"cd", L"efgh"), L"ab    |    cd|ef");
    EXPECT_EQ(Wide(L"%d %u %x %X %08x %5.1f %%", -3, 4u, 255, 255, 0x1234, 2.25),
              L"-3 4 ff FF 00001234   2.2 %");
    EXPECT_EQ(Wide(L"%I64d %I64x %Iu %I32d", static_cast<long long>(-5000000000LL),
                   static_cast<unsigned long long>(0x123456789ULL), static_cast<size_t>(7), 9),
              L"-5000000000 123456789 7 9");
    EXPECT_EQ(Wide(L"%lld %ld %hd %*d", 1LL << 40, 7L, 65537, 4, 1), L"1099511627776 7 1    1");
}

TEST(Text, WideFormatIsCutAndTerminated) {
    wchar_t sz[8];
    std::wmemset(sz, L'Z', 8);
    EXPECT_EQ(pc::sys::FormatWide(sz, 5, L"%s-%d", L"abcdef", 12), 4u);
    EXPECT_STREQ(sz, L"abcd");
    EXPECT_EQ(sz[5], L'Z');
    EXPECT_EQ(pc::sys::FormatWide(sz, 1, L"%s", L"abc"), 0u);
    EXPECT_STREQ(sz, L"");
    // Exactly fitting output is whole.
    EXPECT_EQ(pc::sys::FormatWide(sz, 8, L"%s", L"1234567"), 7u);
    EXPECT_STREQ(sz, L"1234567");
}

TEST(Text, NarrowFormatIsCutAndTerminated) {
    char sz[8];
    std::memset(sz, 'Z', sizeof sz);
    EXPECT_EQ(pc::sys::FormatNarrow(sz, 5, "%s%d", "abc", 123), 4u);
    EXPECT_STREQ(sz, "abc1");
    EXPECT_EQ(sz[5], 'Z');
    EXPECT_EQ(pc::sys::FormatNarrow(sz, 8, "%d", 42), 2u);
    EXPECT_STREQ(sz, "42");
}

TEST(Text, LocalTimeIsTodaysDate) {
    // Compared with the C library's own reading around it (a date change in between
    // shows as one of the two).
    std::time_t before = std::time(nullptr);
    pc::sys::LocalTime t{};
    pc::sys::GetLocalTimeNow(&t);
    std::time_t after = std::time(nullptr);
    std::tm tmBefore{}, tmAfter{};
    localtime_r(&before, &tmBefore);
    localtime_r(&after, &tmAfter);
    auto matches = [&](const std::tm& tm) {
        return t.wYear == tm.tm_year + 1900 && t.wMonth == tm.tm_mon + 1 && t.wDay == tm.tm_mday &&
               t.wHour == tm.tm_hour && t.wMinute == tm.tm_min;
    };
    EXPECT_TRUE(matches(tmBefore) || matches(tmAfter));
    EXPECT_LT(t.wMilliseconds, 1000);
    EXPECT_LT(t.wSecond, 60);
}

} // namespace
