#include "platform/display.h"

#include "platform/system_library.h"

namespace sorvane::platform {

namespace {

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);

}  // namespace

UINT WindowDpi(HWND window) noexcept {
  static const auto getDpiForWindow = User32Proc<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow != nullptr) {
    if (const UINT dpi = getDpiForWindow(window); dpi != 0) return dpi;
  }
  const ScopedGetDC screen(nullptr);
  return static_cast<UINT>(::GetDeviceCaps(screen.get(), LOGPIXELSY));
}

SIZE FrameSize(HWND window, SIZE client, UINT dpi) noexcept {
  static const auto adjustForDpi = User32Proc<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  RECT frame{0, 0, client.cx, client.cy};
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (adjustForDpi != nullptr) {
    adjustForDpi(&frame, style, FALSE, exStyle, dpi);
  } else {
    ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

void SetClientSize(HWND window, SIZE client, UINT dpi) noexcept {
  const SIZE frame = FrameSize(window, client, dpi);
  constexpr UINT flags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
  ::SetWindowPos(window, nullptr, 0, 0, frame.cx, frame.cy, flags);

  // The frame the system really draws can differ from the computed one (with
  // a non-standard theme, say): measure and correct once, so the client area
  // is exactly what was asked for.
  RECT actual{};
  ::GetClientRect(window, &actual);
  const int dx = client.cx - actual.right;
  const int dy = client.cy - actual.bottom;
  if (dx != 0 || dy != 0) ::SetWindowPos(window, nullptr, 0, 0, frame.cx + dx, frame.cy + dy, flags);
}

void SetWindowRect(HWND window, const RECT& frame) noexcept {
  ::SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

UniqueHfont CreateUiFont(const wchar_t* face, int height, bool underline) noexcept {
  return UniqueHfont(::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH | FF_DONTCARE, face));
}

int TextHeight(HFONT font) noexcept {
  const ScopedGetDC screen(nullptr);
  const ScopedSelect select(screen.get(), font);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(screen.get(), &metrics);
  return metrics.tmHeight;
}

int TextWidth(HFONT font, const std::wstring& text) noexcept {
  const ScopedGetDC screen(nullptr);
  const ScopedSelect select(screen.get(), font);
  SIZE extent{};
  ::GetTextExtentPoint32W(screen.get(), text.c_str(), static_cast<int>(text.size()), &extent);
  return extent.cx;
}

}  // namespace sorvane::platform
