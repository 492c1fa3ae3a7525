// The window's frame, fonts, places and keyboard order, at 96, 120 and 144
// pixels per inch, as Windows reports them for the real windows.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/display.h"
#include "ui/design.h"
#include "window_fixture.h"

namespace sorvane::testing {
namespace {

using ui::ControlKind;
using ui::Design;

// The rectangle of a window in its parent's client coordinates.
RECT PlaceInParent(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

void ExpectNear(const RECT& actual, const ui::DesignRect& expected, const char* what) {
  EXPECT_LE(std::abs(actual.left - expected.left), 1) << what;
  EXPECT_LE(std::abs(actual.top - expected.top), 1) << what;
  EXPECT_LE(std::abs((actual.right - actual.left) - expected.width), 1) << what;
  EXPECT_LE(std::abs((actual.bottom - actual.top) - expected.height), 1) << what;
}

LOGFONTW FontOf(HWND window) {
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

struct DpiCase {
  UINT dpi;
  int textHeight;  // Tahoma's, as measured on Windows
};

void PrintTo(const DpiCase& c, std::ostream* out) { *out << c.dpi << " dpi"; }

constexpr wchar_t startUpDpiVariable[] = L"SORVANE_TEST_STARTUP_DPI";

UINT StartUpDpi() {
  wchar_t value[16]{};
  return ::GetEnvironmentVariableW(startUpDpiVariable, value, 16) > 0 ? static_cast<UINT>(_wtoi(value)) : 0;
}

class Layout : public WindowTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(Layout, EveryControlWhereTheScaledDesignPutsIt) {
  const DpiCase c = GetParam();
  Start(145);
  if (StartUpDpi() == c.dpi) {
    // Started by LaysItselfOutForTheScreenAtStartUp on a screen of this resolution.
    ASSERT_EQ(platform::WindowDpi(form->Handle()), c.dpi);
  } else {
    // Moved to a monitor of this resolution.
    RECT suggested{};
    ::GetWindowRect(form->Handle(), &suggested);
    ::SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi), reinterpret_cast<LPARAM>(&suggested));
    Pump();
  }

  const int fontHeight = ui::ScaledFontHeight(static_cast<int>(c.dpi));
  const auto measured = platform::CreateUiFont(ui::FontFace, fontHeight, false);
  ASSERT_EQ(platform::TextHeight(measured.get()), c.textHeight) << "Tahoma is installed";
  const ui::ScaledDesign scaled = ui::ScaleDesign(c.textHeight);

  RECT client{};
  ::GetClientRect(form->Handle(), &client);
  EXPECT_EQ(client.right, scaled.clientWidth);
  EXPECT_EQ(client.bottom, scaled.clientHeight);

  for (const ui::ControlDesign& design : Design) {
    const HWND window = form->Control(design.id).Handle();
    const std::string name = "control " + std::to_string(design.id);
    EXPECT_EQ(::GetParent(window), design.parent == ui::FormId ? form->Handle() : form->Control(design.parent).Handle())
        << name;
    if (design.kind == ControlKind::TabSheet) {
      const RECT area = form->PageControl1.PageArea();
      ExpectNear(PlaceInParent(window), {area.left, area.top, area.right - area.left, area.bottom - area.top},
                 name.c_str());
    } else if (design.kind == ControlKind::Label) {
      // A label is at least as wide as designed, and wide enough for its text.
      const RECT place = PlaceInParent(window);
      ui::DesignRect expected = scaled.bounds[design.id];
      const auto labelFont = platform::CreateUiFont(ui::FontFace, fontHeight, design.font == ui::FontStyle::Underline);
      expected.width = std::max(expected.width, platform::TextWidth(labelFont.get(), design.caption));
      ExpectNear(place, expected, name.c_str());
    } else {
      ExpectNear(PlaceInParent(window), scaled.bounds[design.id], name.c_str());
    }
    if (design.kind == ControlKind::TabSheet) continue;  // a page shows no text of its own
    const LOGFONTW font = FontOf(window);
    EXPECT_STREQ(font.lfFaceName, L"Tahoma") << name;
    EXPECT_EQ(font.lfHeight, fontHeight) << name;
    EXPECT_EQ(font.lfUnderline != 0, design.font == ui::FontStyle::Underline) << name;
    EXPECT_EQ(font.lfWeight, FW_NORMAL) << name;
    if (design.kind != ControlKind::PageControl) {
      EXPECT_EQ(form->Control(design.id).Caption(), design.caption) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MainWindow, Layout, ::testing::Values(DpiCase{96, 12}, DpiCase{120, 16}, DpiCase{144, 19}),
                         [](const ::testing::TestParamInfo<DpiCase>& param) {
                           return "Dpi" + std::to_string(param.param.dpi);
                         });

// Wine takes the screen's resolution from the registry when a process starts,
// so the layout at start-up is checked in a child process started after the
// setting has changed.
class LayoutAtStartUp : public ::testing::TestWithParam<DpiCase> {};

// Sets the resolution for processes started from now on; gives the old one.
DWORD SetLogPixels(DWORD dpi) {
  platform::UniqueHkey desktop;
  ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, KEY_QUERY_VALUE | KEY_SET_VALUE, desktop.put());
  DWORD previous = 96;
  DWORD size = sizeof previous;
  ::RegQueryValueExW(desktop.get(), L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&previous), &size);
  EXPECT_EQ(
      ::RegSetValueExW(desktop.get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi),
      ERROR_SUCCESS);
  return previous;
}

TEST_P(LayoutAtStartUp, LaysItselfOutForTheScreenAtStartUp) {
  if (!RunningUnderWine()) GTEST_SKIP() << "Windows applies a new resolution only at the next sign-in";
  const DpiCase c = GetParam();
  const DWORD previous = SetLogPixels(c.dpi);
  wchar_t self[MAX_PATH]{};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) +
                             L"\" --gtest_filter=MainWindow/Layout.EveryControlWhereTheScaledDesignPutsIt/Dpi" +
                             std::to_wstring(c.dpi);
  ::SetEnvironmentVariableW(startUpDpiVariable, std::to_wstring(c.dpi).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started =
      ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableW(startUpDpiVariable, nullptr);
  DWORD exitCode = 1;
  if (started) {
    const platform::UniqueHandle processHandle(process.hProcess);
    const platform::UniqueHandle threadHandle(process.hThread);
    ::WaitForSingleObject(processHandle.get(), 60000);
    ::GetExitCodeProcess(processHandle.get(), &exitCode);
  }
  SetLogPixels(previous);
  ASSERT_TRUE(started);
  EXPECT_EQ(exitCode, 0U) << "the child's output above says what differed";
}

INSTANTIATE_TEST_SUITE_P(MainWindow, LayoutAtStartUp, ::testing::Values(DpiCase{120, 16}, DpiCase{144, 19}),
                         [](const ::testing::TestParamInfo<DpiCase>& param) {
                           return "Dpi" + std::to_string(param.param.dpi);
                         });

using MainWindowFrame = WindowTest;

TEST_F(MainWindowFrame, AFixedDialogFrameWithOnlyACloseBox) {
  Start();
  const auto style = ::GetWindowLongPtrW(form->Handle(), GWL_STYLE);
  const auto exStyle = ::GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE);
  EXPECT_EQ(form->Caption(), L"Sorvane/Autoplay");
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME) << "no icon in the caption";
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW) << "the window owns the taskbar button";
  EXPECT_EQ(::GetClassLongPtrW(form->Handle(), GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);

  // Minimising or maximising from the system menu is not offered either.
  const HMENU menu = ::GetSystemMenu(form->Handle(), FALSE);
  EXPECT_EQ(::GetMenuState(menu, SC_MAXIMIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(::GetMenuState(menu, SC_MINIMIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(::GetMenuState(menu, SC_SIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_NE(::GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));
}

TEST_F(MainWindowFrame, OneTabAndPlainButtonsWithoutAccelerators) {
  Start();
  EXPECT_EQ(::SendMessageW(form->PageControl1.Handle(), TCM_GETITEMCOUNT, 0, 0), 1);
  EXPECT_EQ(::SendMessageW(form->PageControl1.Handle(), TCM_GETCURSEL, 0, 0), 0);
  for (const ui::ControlDesign& design : Design) {
    const HWND window = form->Control(design.id).Handle();
    const int id = ::GetDlgCtrlID(window);
    EXPECT_NE(id, IDOK);
    EXPECT_NE(id, IDCANCEL);
    EXPECT_EQ(std::wstring(design.caption).find(L'&'), std::wstring::npos);
    if (design.kind == ControlKind::Button) {
      EXPECT_EQ(::GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON) << "no default button";
    }
    if (design.kind == ControlKind::CheckBox) {
      const auto style = ::GetWindowLongPtrW(window, GWL_STYLE);
      EXPECT_EQ(style & BS_TYPEMASK, BS_CHECKBOX) << "two states, text to the right";
      EXPECT_FALSE(style & BS_LEFTTEXT);
    }
  }
}

TEST_F(MainWindowFrame, TabVisitsThePageItsBoxesThenApplyDefaultClose) {
  Start(145);
  Click(form->CheckBox2);  // so that Apply takes part
  form->PageControl1.SetFocus();
  const std::vector<HWND> expected{form->CheckBox1.Handle(), form->CheckBox2.Handle(),   form->CheckBox3.Handle(),
                                   form->CheckBox4.Handle(), form->CheckBox5.Handle(),   form->CheckBox6.Handle(),
                                   form->CheckBox7.Handle(), form->Button1.Handle(),     form->Button3.Handle(),
                                   form->Button2.Handle(),   form->PageControl1.Handle()};
  std::vector<HWND> visited;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Key(VK_TAB);
    visited.push_back(::GetFocus());
  }
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(Boxes(), "1101000") << "moving the focus changes nothing";
}

TEST_F(MainWindowFrame, TheWebAddressShowsAHandAndDoesNothing) {
  Start(145);
  ::SendMessageW(form->Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(form->Label1.Handle()),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_HAND));
  ::SendMessageW(form->Label1.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  ::SendMessageW(form->Label1.Handle(), WM_LBUTTONUP, 0, 0);
  Pump();
  EXPECT_EQ(Boxes(), "1001000");
  EXPECT_FALSE(form->Button1.Enabled());
  EXPECT_TRUE(boxes.Seen().empty());
}

}  // namespace
}  // namespace sorvane::testing
