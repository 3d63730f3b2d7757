#pragma once

// Windows only: the kernel handles this program opens, each closed once by its owner.

#include <windows.h>

#include <utility>

namespace ardentis::win32 {

// A handle from CreateFileW, CreateProcessW, CreateEventW and the like. The two ways the API
// says "no handle" (null and INVALID_HANDLE_VALUE) are both held as empty, so a failed call
// tests false whichever it returns.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle)
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void reset() {
        if (m_handle != nullptr) {
            ::CloseHandle(m_handle);
            m_handle = nullptr;
        }
    }

  private:
    HANDLE m_handle = nullptr;
};

// Memory the system allocated for the caller and wants back through LocalFree: security
// descriptors, SIDs and texts that the conversion functions hand out.
struct LocalMemory {
    void* pointer = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (pointer != nullptr) {
            ::LocalFree(pointer);
        }
    }
};

}  // namespace ardentis::win32
