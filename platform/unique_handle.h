// One move-only owner for every kind of Win32 handle.
#pragma once

#include <windows.h>

#include <utility>

namespace sorvane::platform {

template <typename T, auto Close, T Invalid = T{}>
class UniqueAny {
 public:
  UniqueAny() noexcept = default;
  explicit UniqueAny(T value) noexcept : value_(value) {}
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueAny() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Invalid; }

  void reset(T value = Invalid) noexcept {
    const T old = std::exchange(value_, value);
    if (old != Invalid) Close(old);
  }
  [[nodiscard]] T release() noexcept { return std::exchange(value_, Invalid); }

  // For out-parameters: whatever was held is closed first, so nothing leaks
  // when the same owner is filled twice.
  T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_ = Invalid;
};

namespace detail {
inline void CloseKey(HKEY key) noexcept { ::RegCloseKey(key); }
inline void DeleteGdiObject(HGDIOBJ object) noexcept { ::DeleteObject(object); }
inline void DestroyWindowHandle(HWND window) noexcept { ::DestroyWindow(window); }
inline void ReleaseModule(HMODULE module) noexcept { ::FreeLibrary(module); }
inline void CloseKernelHandle(HANDLE handle) noexcept { ::CloseHandle(handle); }
}  // namespace detail

using UniqueHkey = UniqueAny<HKEY, detail::CloseKey>;
using UniqueHfont = UniqueAny<HFONT, detail::DeleteGdiObject>;
using UniqueHwnd = UniqueAny<HWND, detail::DestroyWindowHandle>;
using UniqueHmodule = UniqueAny<HMODULE, detail::ReleaseModule>;
using UniqueHandle = UniqueAny<HANDLE, detail::CloseKernelHandle>;

// A screen DC released to the window it came from; the window is kept, unlike
// a wrapper that only remembers the DC.
class ScopedGetDC {
 public:
  explicit ScopedGetDC(HWND window) noexcept : window_(window), dc_(::GetDC(window)) {}
  ScopedGetDC(const ScopedGetDC&) = delete;
  ScopedGetDC& operator=(const ScopedGetDC&) = delete;
  ~ScopedGetDC() {
    if (dc_ != nullptr) ::ReleaseDC(window_, dc_);
  }
  HDC get() const noexcept { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// Selects an object into a DC for one scope and puts the old one back.
class ScopedSelect {
 public:
  ScopedSelect(HDC dc, HGDIOBJ object) noexcept : dc_(dc), old_(::SelectObject(dc, object)) {}
  ScopedSelect(const ScopedSelect&) = delete;
  ScopedSelect& operator=(const ScopedSelect&) = delete;
  ~ScopedSelect() {
    if (old_ != nullptr) ::SelectObject(dc_, old_);
  }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

}  // namespace sorvane::platform
