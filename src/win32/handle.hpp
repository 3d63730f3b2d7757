#pragma once

// Windows only: the system objects this program opens, each given back once by its owner.

#include <windows.h>

#include <utility>

namespace ardentis::win32 {

// One owner for one system object, which `Kind::close` gives back when the owner is destroyed,
// reset or assigned another. `Kind::none` holds nothing; a value that `Kind::failed` calls the
// API's other way of saying "none" is taken as none, so a failed call tests false whichever it
// returns.
template <typename Kind>
class Unique {
  public:
    using Value = typename Kind::Value;

    Unique() = default;
    explicit Unique(Value value) : m_value(Kind::failed(value) ? Kind::none : value) {}
    Unique(Unique&& other) noexcept : m_value(std::exchange(other.m_value, Kind::none)) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) {
            reset();
            m_value = std::exchange(other.m_value, Kind::none);
        }
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    Value get() const { return m_value; }
    explicit operator bool() const { return m_value != Kind::none; }
    // For the call that writes the object it opens or allocates; what was held is given back
    // first.
    Value* out() {
        reset();
        return &m_value;
    }
    void reset() {
        if (m_value != Kind::none) {
            Kind::close(m_value);
            m_value = Kind::none;
        }
    }

  private:
    Value m_value = Kind::none;
};

// A handle from CreateFileW, CreateProcessW, CreateEventW and the like: these say "none" with
// null or with INVALID_HANDLE_VALUE, each function its own way.
struct KernelHandle {
    using Value = HANDLE;
    static constexpr HANDLE none = nullptr;
    static bool failed(HANDLE handle) { return handle == INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { ::CloseHandle(handle); }
};
using UniqueHandle = Unique<KernelHandle>;

// A directory search from FindFirstFileW, ended with FindClose.
struct FileSearch {
    using Value = HANDLE;
    static constexpr HANDLE none = nullptr;
    static bool failed(HANDLE search) { return search == INVALID_HANDLE_VALUE; }
    static void close(HANDLE search) { ::FindClose(search); }
};
using UniqueSearch = Unique<FileSearch>;

// Memory the system allocated for the caller and wants back through LocalFree: security
// descriptors, SIDs, and the texts that the conversion functions and FormatMessage hand out.
template <typename Pointer>
struct LocalAllocation {
    using Value = Pointer;
    static constexpr Pointer none = nullptr;
    static bool failed(Pointer) { return false; }
    static void close(Pointer pointer) { ::LocalFree(pointer); }
};
template <typename Pointer>
using LocalMemory = Unique<LocalAllocation<Pointer>>;

}  // namespace ardentis::win32
