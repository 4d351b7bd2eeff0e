// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the test programs: temporary directories, reading files back,
// waiting for a condition with a deadline (tests never sleep to wait for a thread).
#ifndef PC_TESTS_TESTUTIL_H
#define PC_TESTS_TESTUTIL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pctest {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        std::mt19937_64 rng(
            rd() ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (;;) {
            m_path = std::filesystem::temp_directory_path() /
                     ("pctest_" + std::to_string(rng() % 1000000000ull));
            std::error_code ec;
            if (std::filesystem::create_directory(m_path, ec))
                break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Splits "\r\n"-ended lines; a last line without its end is kept too.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find("\r\n", nStart);
        if (nEnd == std::string::npos) {
            lines.push_back(text.substr(nStart));
            break;
        }
        lines.push_back(text.substr(nStart, nEnd - nStart));
        nStart = nEnd + 2;
    }
    return lines;
}

// Polls pred until it holds or the deadline passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs fn on a thread of its own and waits for it with a deadline. A run that does not
// end in time has deadlocked: the whole program fails at once, since the stuck threads
// could never be joined.
inline void RunWithDeadline(const std::function<void()>& fn, const char* lpszWhat,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool bDone = false;
    };
    auto pShared = std::make_shared<Shared>();
    std::thread runner([fn, pShared] {
        fn();
        std::lock_guard<std::mutex> lock(pShared->mutex);
        pShared->bDone = true;
        pShared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(pShared->mutex);
    if (!pShared->cv.wait_for(lock, timeout, [&] { return pShared->bDone; })) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld ms (deadlock)\n", lpszWhat,
                     static_cast<long long>(timeout.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
}

// Sets (or, with null, removes) an environment variable for one scope; what it was comes
// back at the end.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* lpszName, const char* lpszValue) : m_strName(lpszName) {
        const char* lpszOld = std::getenv(lpszName);
        m_bHad = lpszOld != nullptr;
        if (m_bHad)
            m_strOld = lpszOld;
        Set(lpszValue);
    }
    ~ScopedEnvironment() { Set(m_bHad ? m_strOld.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void Set(const char* lpszValue) {
#ifdef _WIN32
        // The runtime's own copy and the system's (which the library reads) alike.
        _putenv((m_strName + "=" + (lpszValue ? lpszValue : "")).c_str());
#else
        if (lpszValue)
            setenv(m_strName.c_str(), lpszValue, 1);
        else
            unsetenv(m_strName.c_str());
#endif
    }

    std::string m_strName;
    bool m_bHad = false;
    std::string m_strOld;
};

} // namespace pctest

#endif // PC_TESTS_TESTUTIL_H
