// Screen resolution and fonts. The per-monitor functions are looked up at run
// time: they exist from Windows 10 version 1607 on, and older systems get the
// system-wide resolution instead.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/unique_handle.h"

namespace sorvane::platform {

// Pixels per inch of the monitor the window is on.
UINT WindowDpi(HWND window) noexcept;

// Sizes the window so that its client area is `client`, and moves it to
// `position` if one is given.
void SetClientSize(HWND window, SIZE client, UINT dpi, std::optional<POINT> position) noexcept;

// A font of the given face and pixel height (negative: character height).
UniqueHfont CreateUiFont(const wchar_t* face, int height, bool underline) noexcept;

// The font's text height (tmHeight) in pixels.
int TextHeight(HFONT font) noexcept;

// The width in pixels of one line of text in the font.
int TextWidth(HFONT font, const std::wstring& text) noexcept;

}  // namespace sorvane::platform
