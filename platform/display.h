// Screen resolution and fonts. The per-monitor functions are looked up at run
// time: they exist from Windows 10 version 1607 on, and older systems get the
// system-wide resolution instead.
#pragma once

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"

namespace sorvane::platform {

// Pixels per inch of the monitor the window is on.
UINT WindowDpi(HWND window) noexcept;

// The size of the window's frame around a client area of `client` at `dpi`.
SIZE FrameSize(HWND window, SIZE client, UINT dpi) noexcept;

// Sizes the window, where it stands, so that its client area is `client`.
void SetClientSize(HWND window, SIZE client, UINT dpi) noexcept;

// Moves and sizes the window's frame to exactly `frame`.
void SetWindowRect(HWND window, const RECT& frame) noexcept;

// A font of the given face and pixel height (negative: character height).
UniqueHfont CreateUiFont(const wchar_t* face, int height, bool underline) noexcept;

// The font's text height (tmHeight) in pixels.
int TextHeight(HFONT font) noexcept;

// The width in pixels of one line of text in the font.
int TextWidth(HFONT font, const std::wstring& text) noexcept;

}  // namespace sorvane::platform
