// Sorvane's window written the plain way: one window procedure, the controls
// created where they belong, nothing of the program's own framework. It
// starts up as Sorvane does (manifest, common controls, themed tab page,
// fonts, layout at the screen's resolution, the machine's stored value read
// with the same access), so the benchmark can tell what Sorvane's structure
// costs over what its window costs anyway. The design table and the policy
// constants are read from the product's headers, which hold data only: the
// two windows cannot drift apart.
#include <windows.h>

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <array>

#include "platform/system_library.h"
#include "platform/unique_handle.h"
#include "policy/drive_mask.h"
#include "policy/policy_store.h"
#include "ui/design.h"

namespace {

using sorvane::platform::LoadSystemLibrary;
using sorvane::platform::ProcFrom;
using sorvane::platform::ScopedGetDC;
using sorvane::platform::ScopedSelect;
using sorvane::platform::UniqueHfont;
using sorvane::platform::UniqueHkey;
using sorvane::platform::UniqueHmodule;
using sorvane::platform::UniqueHwnd;
namespace ui = sorvane::ui;
namespace policy = sorvane::policy;

constexpr DWORD formStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD formExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_APPWINDOW;
constexpr int firstControlId = 1000;

int ControlIdOf(ui::ControlId id) noexcept { return firstControlId + id; }

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == ControlIdOf(ui::Button2Id)) ::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // Ends the loop; wWinMain's owner then destroys the window, as Sorvane
      // destroys its form after its loop.
      ::PostQuitMessage(0);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) ::SetFocus(::GetDlgItem(window, ControlIdOf(ui::PageControl1Id)));
      return 0;
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wParam) == ::GetDlgItem(window, ControlIdOf(ui::Label1Id))) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// An empty child dialog, so that EnableThemeDialogTexture gives the page the
// tab's background.
struct alignas(DWORD) EmptyChildDialog {
  DLGTEMPLATE header{WS_CHILD | WS_VISIBLE | DS_CONTROL, 0, 0, 0, 0, 0, 0};
  WORD menuClassTitle[3]{};
};
constexpr EmptyChildDialog pageTemplate;

HWND CreatePage(HINSTANCE instance, HWND tab, HMODULE uxtheme) {
  const HWND page = ::CreateDialogIndirectParamW(instance, &pageTemplate.header, tab, nullptr, 0);
  if (page == nullptr) return nullptr;
  using EnableThemeDialogTextureFn = HRESULT(WINAPI*)(HWND, DWORD);
  if (const auto enable = ProcFrom<EnableThemeDialogTextureFn>(uxtheme, "EnableThemeDialogTexture")) {
    enable(page, ETDT_ENABLETAB);
  }
  using SetDialogDpiChangeBehaviorFn = BOOL(WINAPI*)(HWND, int, int);
  if (const auto set =
          ProcFrom<SetDialogDpiChangeBehaviorFn>(::GetModuleHandleW(L"user32.dll"), "SetDialogDpiChangeBehavior")) {
    set(page, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
  }
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<wchar_t*>(ui::Design[ui::TabSheet1Id].caption);
  ::SendMessageW(tab, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  RECT area{};
  ::GetClientRect(tab, &area);
  ::SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  ::SetWindowPos(page, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  return page;
}

const wchar_t* ClassOf(ui::ControlKind kind) noexcept {
  switch (kind) {
    case ui::ControlKind::Label:
      return WC_STATICW;
    case ui::ControlKind::PageControl:
      return WC_TABCONTROLW;
    default:
      return WC_BUTTONW;
  }
}

DWORD StyleOf(ui::ControlKind kind) noexcept {
  switch (kind) {
    case ui::ControlKind::Label:
      return SS_LEFT | SS_NOPREFIX | SS_NOTIFY;
    case ui::ControlKind::CheckBox:
      return BS_CHECKBOX | WS_TABSTOP;
    case ui::ControlKind::PageControl:
      return WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    default:
      return BS_PUSHBUTTON | WS_TABSTOP;
  }
}

// The machine's value, opened as Sorvane opens it: full access, created if missing.
policy::DriveMask StoredMask() noexcept {
  UniqueHkey key;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, policy::PolicyKeyPath + 1, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegQueryValueExW(key.get(), policy::PolicyValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return static_cast<policy::DriveMask>(value);
}

bool OptionOn(const policy::DriveOption& option, policy::DriveMask mask) noexcept {
  const auto set = static_cast<policy::DriveMask>(mask & option.bits);
  return option.match == policy::Match::AllBits ? set == option.bits : set != 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  // Loaded as Sorvane loads them: neither is a known DLL.
  const UniqueHmodule commonControls = LoadSystemLibrary(L"comctl32.dll");
  using InitCommonControlsExFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  const auto init = ProcFrom<InitCommonControlsExFn>(commonControls.get(), "InitCommonControlsEx");
  if (init == nullptr) return 1;
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
  init(&controls);
  const UniqueHmodule uxtheme = LoadSystemLibrary(L"uxtheme.dll");

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = L"Sorvane.FloorWindow";
  if (::RegisterClassExW(&windowClass) == 0) return 1;

  // The fonts outlive the window that uses them.
  UniqueHfont font;
  UniqueHfont underlined;
  const UniqueHwnd window(::CreateWindowExW(formExStyle, windowClass.lpszClassName, ui::FormCaption, formStyle,
                                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                            nullptr, instance, nullptr));
  if (!window) return 1;
  const HMENU systemMenu = ::GetSystemMenu(window.get(), FALSE);
  for (const UINT command : {UINT{SC_RESTORE}, UINT{SC_SIZE}, UINT{SC_MINIMIZE}, UINT{SC_MAXIMIZE}}) {
    ::DeleteMenu(systemMenu, command, MF_BYCOMMAND);
  }

  const UINT dpi = ::GetDpiForWindow(window.get());
  const int fontHeight = ::MulDiv(ui::DesignFontHeight, static_cast<int>(dpi), ui::DesignDpi);
  for (const bool underline : {false, true}) {
    (underline ? underlined : font)
        .reset(::CreateFontW(fontHeight, 0, 0, 0, FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             ui::FontFace));
  }
  std::array<HWND, ui::ControlCount + 1> handles{};
  handles[ui::FormId] = window.get();
  {
    const ScopedGetDC screen(nullptr);
    const ScopedSelect select(screen.get(), font.get());
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen.get(), &metrics);
    const auto scale = [&metrics](int length) { return ::MulDiv(length, metrics.tmHeight, ui::DesignTextHeight); };

    RECT frame{0, 0, scale(ui::DesignClientWidth), scale(ui::DesignClientHeight)};
    ::AdjustWindowRectExForDpi(&frame, formStyle, FALSE, formExStyle, dpi);
    ::SetWindowPos(window.get(), nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Parents come before their children in the design.
    for (const ui::ControlDesign& design : ui::Design) {
      const HWND parent = handles[design.parent];
      if (design.kind == ui::ControlKind::TabSheet) {
        handles[design.id] = CreatePage(instance, parent, uxtheme.get());
        if (handles[design.id] == nullptr) return 1;
        continue;
      }
      int width = scale(design.bounds.width);
      if (design.kind == ui::ControlKind::Label) {
        // The underline does not change the width: the regular font measures it.
        SIZE extent{};
        ::GetTextExtentPoint32W(screen.get(), design.caption, ::lstrlenW(design.caption), &extent);
        width = std::max(width, static_cast<int>(extent.cx));
      }
      handles[design.id] = ::CreateWindowExW(
          0, ClassOf(design.kind), design.caption, StyleOf(design.kind) | WS_CHILD | WS_VISIBLE,
          scale(design.bounds.left), scale(design.bounds.top), width, scale(design.bounds.height), parent,
          reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlIdOf(design.id))), instance, nullptr);
      if (handles[design.id] == nullptr) return 1;
      const HFONT controlFont = design.font == ui::FontStyle::Underline ? underlined.get() : font.get();
      ::SendMessageW(handles[design.id], WM_SETFONT, reinterpret_cast<WPARAM>(controlFont), FALSE);
    }
  }

  const policy::DriveMask mask = StoredMask();
  for (std::size_t i = 0; i < ui::OptionBoxes.size(); ++i) {
    if (OptionOn(policy::DriveOptions[i], mask)) {
      ::SendMessageW(handles[ui::OptionBoxes[i]], BM_SETCHECK, BST_CHECKED, 0);
    }
  }
  ::EnableWindow(handles[ui::Button1Id], FALSE);

  ::ShowWindow(window.get(), SW_SHOWDEFAULT);
  ::UpdateWindow(window.get());

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (::IsDialogMessageW(window.get(), &message) != FALSE) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
