// SPDX-License-Identifier: Apache-2.0
// ScopedHandle: the one owner of an operating-system handle. A traits type says what
// the handle is, which value means "none" and how it is closed; the owner closes it on
// every path out, so no error path closes by hand.
#ifndef PC_PLATFORM_HANDLE_H
#define PC_PLATFORM_HANDLE_H

namespace pc::sys {

// Traits: `Handle` (the type), `Invalid()` (the value a new owner holds), `IsValid(h)`
// and `Close(h)` (called only for a valid handle).
template <typename Traits> class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() = default;
    explicit ScopedHandle(Handle hHandle) : m_hHandle(hHandle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : m_hHandle(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    static bool IsValid(Handle hHandle) { return Traits::IsValid(hHandle); }
    bool IsValid() const { return Traits::IsValid(m_hHandle); }
    explicit operator bool() const { return IsValid(); }
    Handle Get() const { return m_hHandle; }

    Handle Release() {
        Handle hHandle = m_hHandle;
        m_hHandle = Traits::Invalid();
        return hHandle;
    }
    void Reset(Handle hHandle = Traits::Invalid()) {
        if (Traits::IsValid(m_hHandle))
            Traits::Close(m_hHandle);
        m_hHandle = hHandle;
    }

private:
    Handle m_hHandle = Traits::Invalid();
};

} // namespace pc::sys

#endif // PC_PLATFORM_HANDLE_H
