// SPDX-License-Identifier: Apache-2.0
// The POSIX path helpers: component tables in the shell helpers' manner, module paths,
// the temporary directory and directory creation on a real file system.
#include "platform/path.h"
#include "platform/thread_message.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// One input path with what each helper must give for it. The expected strings are compared by
// content, so a helper's pointer to the terminator matches L"".
struct ComponentCase {
    const wchar_t* lpszPath;
    const wchar_t* lpszFileName;  // PathFindFileName
    const wchar_t* lpszExtension; // PathFindExtension
    const wchar_t* lpszDirectory; // after PathRemoveFileSpec
    // False only in the rows where nothing could be cut off: the bare root and the empty path.
    bool bRemoved;                // its result
    bool bRelative;               // PathIsRelative
};

// The edge rows fix where the cut falls. "/name.log" keeps its root slash, giving "/" and not "".
// In "/a/b/" the closing slash does not start a new name, so the file name is "b/", yet removing
// the file spec drops just that slash and leaves "/a/b". The dot in "/a/b.d/name" belongs to a
// directory and gives no extension.
const ComponentCase kComponents[] = {
    {L"/a/b/name.log", L"name.log", L".log", L"/a/b", true, false},
    {L"/a/b.d/name", L"name", L"", L"/a/b.d", true, false},
    {L"/a/name.tar.gz", L"name.tar.gz", L".gz", L"/a", true, false},
    {L"/name.log", L"name.log", L".log", L"/", true, false},
    {L"/", L"/", L"", L"/", false, false},
    {L"name.bin", L"name.bin", L".bin", L"", true, true},
    {L"sub/name", L"name", L"", L"sub", true, true},
    {L"", L"", L"", L"", false, true},
    {L"/a/b/", L"b/", L"", L"/a/b", true, false},
    {L".hidden", L".hidden", L".hidden", L"", true, true},
    {L"name.", L"name.", L".", L"", true, true},
    // A space after the last '.' means no extension, as the shell helper has it.
    {L"my file.log", L"my file.log", L".log", L"", true, true},
    {L"name.lo g", L"name.lo g", L"", L"", true, true},
};

// Empty because the cases need no shared set-up; it only ties the table's row type to the test
// below.
class PathComponents : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(PathComponents, SplitAsTheShellHelpersDo) {
    const ComponentCase& c = GetParam();
    EXPECT_STREQ(pc::sys::PathFindFileName(c.lpszPath), c.lpszFileName);
    EXPECT_STREQ(pc::sys::PathFindExtension(c.lpszPath), c.lpszExtension);
    // PathRemoveFileSpec cuts the string in place, so it works on a copy and the table's literals
    // stay untouched.
    wchar_t szDir[pc::sys::kMaxPath];
    std::wcscpy(szDir, c.lpszPath);
    EXPECT_EQ(pc::sys::PathRemoveFileSpec(szDir), c.bRemoved);
    EXPECT_STREQ(szDir, c.lpszDirectory);
    EXPECT_EQ(pc::sys::PathIsRelative(c.lpszPath), c.bRelative);
}

// GoogleTest allows only letters, digits and underscores in these names, so a row goes by its
// index and not by its path. A row inserted in the middle renames the ones after it.
INSTANTIATE_TEST_SUITE_P(Table, PathComponents, ::testing::ValuesIn(kComponents),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// A module's extension: a shared object's versioned suffix counts whole, so the library
// installed as libprotochan.so.0 reads libprotochan.ini and logs as libprotochan.
TEST(Path, ModuleExtensionTakesTheVersionedSharedObjectSuffixWhole) {
    // The near misses matter most here. A ".so.0" in a directory name is ignored, "1a" is no
    // version number, so only ".1a" is taken, and ".sox" is not ".so". In "/a/.so.1" no name
    // stands before ".so", so the plain rule of the last dot applies and gives ".1".
    const struct {
        const wchar_t* lpszPath;
        const wchar_t* lpszExtension;
    } cases[] = {
        {L"/usr/lib/libprotochan.so.0", L".so.0"},
        {L"/usr/lib/libprotochan.so.0.1.0", L".so.0.1.0"},
        {L"/usr/lib/libprotochan.so", L".so"},
        {L"/opt/x.so.d/libprotochan.so.12", L".so.12"},
        {L"/opt/x.so.0/prog", L""},
        {L"/a/libfoo.so.1a", L".1a"},
        {L"/a/libfoo.sox.1", L".1"},
        {L"/a/protochan.dll", L".dll"},
        {L"/a/.so.1", L".1"},
        {L"name", L""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(pc::sys::PathFindModuleExtension(c.lpszPath), c.lpszExtension) << c.lpszPath;
}

// A backslash is an ordinary character in a POSIX file name, so it must not split a path.
TEST(Path, SeparatorIsSlash) {
    EXPECT_EQ(pc::sys::PathSeparator(), L'/');
    EXPECT_TRUE(pc::sys::IsPathSeparator(L'/'));
    EXPECT_FALSE(pc::sys::IsPathSeparator(L'\\'));
}

TEST(Path, ExecutablePathIsTheRunningProgram) {
    wchar_t szPath[pc::sys::kMaxPath];
    // A null address asks for the program itself. The expected value comes from the kernel's own
    // link, which ties this test to Linux.
    ASSERT_TRUE(pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath));
    EXPECT_EQ(fs::path(szPath), fs::read_symlink("/proc/self/exe"));
}

// Only its address is used, as a place known to lie in the test program's own code; it is never
// called.
int LocalFunction() {
    return 42;
}

TEST(Path, ModuleOfAnAddress) {
    wchar_t szPath[pc::sys::kMaxPath];
    // An address inside the program gives the program's own file.
    ASSERT_TRUE(pc::sys::GetModulePath(reinterpret_cast<const void*>(&LocalFunction), szPath,
                                       pc::sys::kMaxPath));
    EXPECT_EQ(fs::path(szPath), fs::read_symlink("/proc/self/exe"));
    // An address inside a shared library gives that library, as an absolute path: here
    // the thread-message registry, which is a library of its own.
    ASSERT_TRUE(pc::sys::GetModulePath(reinterpret_cast<const void*>(&pc::EnsureMessageQueue),
                                       szPath, pc::sys::kMaxPath));
    fs::path lib(szPath);
    EXPECT_TRUE(lib.is_absolute());
    EXPECT_EQ(lib.filename(), "libpc_threadmsg.so");
    EXPECT_TRUE(fs::exists(lib));
    // This holds only while the build puts the library in the same directory as the test program.
    EXPECT_EQ(lib.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(Path, ModulePathThatDoesNotFitGivesEmpty) {
    // Filled with non-zero characters so that the check for L'\0' proves the failed call wrote a
    // terminator. Four characters leave room for three of the path, too few for the program's
    // absolute path.
    wchar_t szPath[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_FALSE(pc::sys::GetModulePath(nullptr, szPath, 4));
    EXPECT_EQ(szPath[0], L'\0');
    EXPECT_FALSE(pc::sys::GetModulePath(nullptr, nullptr, 0));
}

// Sets TMPDIR for one scope.
class ScopedTmpDir {
public:
    // A null value removes the variable, while "" sets it to an empty string; the test below needs
    // both. The environment belongs to the whole process, so no other thread should use it during
    // the scope.
    explicit ScopedTmpDir(const char* lpszValue) {
        const char* lpszOld = std::getenv("TMPDIR");
        m_bHad = lpszOld != nullptr;
        // The text is copied because the pointer from getenv may not survive the setenv or
        // unsetenv that follows.
        if (m_bHad)
            m_strOld = lpszOld;
        if (lpszValue != nullptr)
            setenv("TMPDIR", lpszValue, 1);
        else
            unsetenv("TMPDIR");
    }
    ~ScopedTmpDir() {
        if (m_bHad)
            setenv("TMPDIR", m_strOld.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    // Kept apart from the string so that a variable that was set but empty is not restored as
    // unset.
    bool m_bHad = false;
    std::string m_strOld;
};

// The separator is added only where it is missing, so "/var/tmp" and "/var/tmp/" give the same
// result. An unset and an empty TMPDIR both fall back to "/tmp/". Each block restores the variable
// before the next one changes it.
TEST(Path, TempDirectoryEndsWithSeparator) {
    wchar_t szDir[pc::sys::kMaxPath];
    {
        ScopedTmpDir tmp("/var/tmp");
        ASSERT_TRUE(pc::sys::GetTempDirectory(szDir, pc::sys::kMaxPath));
        EXPECT_STREQ(szDir, L"/var/tmp/");
    }
    {
        ScopedTmpDir tmp("/var/tmp/");
        ASSERT_TRUE(pc::sys::GetTempDirectory(szDir, pc::sys::kMaxPath));
        EXPECT_STREQ(szDir, L"/var/tmp/");
    }
    {
        ScopedTmpDir tmp(nullptr);
        ASSERT_TRUE(pc::sys::GetTempDirectory(szDir, pc::sys::kMaxPath));
        EXPECT_STREQ(szDir, L"/tmp/");
    }
    {
        ScopedTmpDir tmp("");
        ASSERT_TRUE(pc::sys::GetTempDirectory(szDir, pc::sys::kMaxPath));
        EXPECT_STREQ(szDir, L"/tmp/");
    }
    // TMPDIR is back to its value from outside the test here. The fallback "/tmp/" alone would
    // need six characters with its terminator.
    wchar_t szSmall[3];
    EXPECT_FALSE(pc::sys::GetTempDirectory(szSmall, 3));
    EXPECT_EQ(szSmall[0], L'\0');
}

TEST(Path, DirectoriesOnDisk) {
    pctest::TempDir dir;
    std::wstring strSub = (dir / "sub").wstring();
    EXPECT_FALSE(pc::sys::IsDirectory(strSub.c_str()));
    // Starts as the opposite of the expected answer, so the check shows that the call really wrote
    // it.
    bool bExisted = true;
    EXPECT_TRUE(pc::sys::CreateOneDirectory(strSub.c_str(), &bExisted));
    EXPECT_FALSE(bExisted);
    EXPECT_TRUE(pc::sys::IsDirectory(strSub.c_str()));
    // An existing directory counts as success, and only the flag tells it from a new one.
    EXPECT_TRUE(pc::sys::CreateOneDirectory(strSub.c_str(), &bExisted));
    EXPECT_TRUE(bExisted);
    // One level only: a missing parent fails.
    std::wstring strDeep = (dir / "a" / "b").wstring();
    EXPECT_FALSE(pc::sys::CreateOneDirectory(strDeep.c_str(), nullptr));
    // A file is not a directory.
    pctest::WriteFile(dir / "file", "x");
    EXPECT_FALSE(pc::sys::IsDirectory((dir / "file").wstring().c_str()));
    EXPECT_FALSE(pc::sys::IsDirectory(nullptr));
    EXPECT_FALSE(pc::sys::IsDirectory(L""));
}

TEST(Path, NonAsciiNamesRoundTrip) {
    pctest::TempDir dir;
    std::wstring strName = dir.Path().wstring() + L"/\u00e9t\u00e9-\u65e5\u5fd7";
    ASSERT_TRUE(pc::sys::CreateOneDirectory(strName.c_str(), nullptr));
    // The UTF-8 name on disk is what the narrow file system calls see.
    EXPECT_TRUE(fs::is_directory(dir.Path() / "\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE5\xBF\x97"));
    EXPECT_TRUE(pc::sys::IsDirectory(strName.c_str()));
}

TEST(Path, EnvironmentPaths) {
    const wchar_t* kName = L"PC_PATH_TEST_VARIABLE";
    wchar_t szPath[16];
    // Preset to true so that the checks below prove it is cleared when the variable is unset,
    // which is a failure but not one of length.
    bool bTooLong = true;
    unsetenv("PC_PATH_TEST_VARIABLE");
    EXPECT_FALSE(pc::sys::GetEnvironmentPath(kName, szPath, 16, &bTooLong));
    EXPECT_FALSE(bTooLong);
    setenv("PC_PATH_TEST_VARIABLE", "", 1);
    EXPECT_FALSE(pc::sys::GetEnvironmentPath(kName, szPath, 16, &bTooLong)) << "empty is unset";
    EXPECT_FALSE(bTooLong);
    setenv("PC_PATH_TEST_VARIABLE", "/a/\xC3\xA9t\xC3\xA9", 1);
    // The value is 8 bytes of UTF-8 but only 6 wide characters, so this also checks the
    // conversion.
    ASSERT_TRUE(pc::sys::GetEnvironmentPath(kName, szPath, 16, &bTooLong));
    EXPECT_STREQ(szPath, L"/a/\u00e9t\u00e9");
    // Exactly what fits with its terminator, then one character more.
    setenv("PC_PATH_TEST_VARIABLE", "/123456789abcde", 1);
    // The slash and 14 more characters make 15, and the terminator fills the 16th place. The flag
    // is optional, so null is passed here.
    EXPECT_TRUE(pc::sys::GetEnvironmentPath(kName, szPath, 16, nullptr));
    setenv("PC_PATH_TEST_VARIABLE", "/123456789abcdef", 1);
    // A marker, so that the empty string expected below can only come from the failed call.
    szPath[0] = L'x';
    EXPECT_FALSE(pc::sys::GetEnvironmentPath(kName, szPath, 16, &bTooLong));
    EXPECT_TRUE(bTooLong);
    EXPECT_EQ(szPath[0], L'\0') << "nothing of a value that does not fit is kept";
    unsetenv("PC_PATH_TEST_VARIABLE");
    EXPECT_FALSE(pc::sys::GetEnvironmentPath(nullptr, szPath, 16, &bTooLong));
    EXPECT_FALSE(pc::sys::GetEnvironmentPath(kName, nullptr, 0, &bTooLong));
}

} // namespace
