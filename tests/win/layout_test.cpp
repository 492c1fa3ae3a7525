// The window's frame, fonts, places, stacking and keyboard order, at 96, 120
// and 144 pixels per inch, as Windows reports them for the real windows.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "tests/expected_texts.h"
#include "ui/design.h"
#include "window_fixture.h"

namespace sorvane::testing {
namespace {

using ui::ControlId;
using ui::ControlKind;
using ui::Design;

// The layout as drawn at 120 pixels per inch, written out here on its own:
// were it taken from the program's design table, a wrong number there would
// move the expectation along with the window. The rows are in the order in
// which the design creates the controls, which is their stacking order among
// their siblings.
constexpr int designDpi = 120;
constexpr int designFontHeight = -13;  // Tahoma, at designDpi
constexpr int designTextHeight = 16;   // what that font measures there
constexpr SIZE designClient{524, 367};
constexpr int noTabStop = -1;

struct Designed {
  const char* name;
  ControlId id;
  ControlId parent;
  int left, top, width, height;  // in the parent's client area
  int tabOrder;                  // among its siblings
  bool fillsPage;                // a tab page: the page control's page area instead
  bool underlined;
};

constexpr Designed designed[] = {
    {"Label1", ui::Label1Id, ui::FormId, 16, 331, 146, 16, noTabStop, false, true},
    {"Button1", ui::Button1Id, ui::FormId, 263, 328, 75, 25, 1, false, false},
    {"Button2", ui::Button2Id, ui::FormId, 433, 328, 75, 25, 3, false, false},
    {"PageControl1", ui::PageControl1Id, ui::FormId, 16, 16, 492, 297, 0, false, false},
    {"TabSheet1", ui::TabSheet1Id, ui::PageControl1Id, 0, 0, 0, 0, noTabStop, true, false},
    {"Label2", ui::Label2Id, ui::TabSheet1Id, 40, 234, 321, 16, noTabStop, false, false},
    {"CheckBox1", ui::CheckBox1Id, ui::TabSheet1Id, 16, 20, 337, 17, 0, false, false},
    {"CheckBox2", ui::CheckBox2Id, ui::TabSheet1Id, 16, 48, 337, 17, 1, false, false},
    {"CheckBox3", ui::CheckBox3Id, ui::TabSheet1Id, 16, 76, 337, 17, 2, false, false},
    {"CheckBox4", ui::CheckBox4Id, ui::TabSheet1Id, 16, 105, 337, 17, 3, false, false},
    {"CheckBox5", ui::CheckBox5Id, ui::TabSheet1Id, 16, 133, 337, 17, 4, false, false},
    {"CheckBox6", ui::CheckBox6Id, ui::TabSheet1Id, 16, 161, 337, 17, 5, false, false},
    {"CheckBox7", ui::CheckBox7Id, ui::TabSheet1Id, 16, 190, 337, 17, 6, false, false},
    {"Button3", ui::Button3Id, ui::FormId, 348, 328, 75, 25, 2, false, false},
};

// The controls the Tab key visits: the tab stops among each parent's
// children in their tab order, each followed by what it holds. The page is
// no tab stop of its own; its boxes come in its page control's place.
void AppendTabWalk(ControlId parent, std::vector<ControlId>& walk) {
  std::vector<const Designed*> children;
  for (const Designed& control : designed) {
    if (control.parent == parent) children.push_back(&control);
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const Designed* a, const Designed* b) { return a->tabOrder < b->tabOrder; });
  for (const Designed* child : children) {
    if (child->tabOrder != noTabStop) walk.push_back(child->id);
    AppendTabWalk(child->id, walk);
  }
}

struct Place {
  int left, top, width, height;
  friend bool operator==(const Place&, const Place&) = default;
};

void PrintTo(const Place& p, std::ostream* out) {
  *out << "(" << p.left << ", " << p.top << ") " << p.width << " x " << p.height;
}

Place PlaceOf(const RECT& rect) { return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}; }

// A window's rectangle in its parent's client coordinates.
Place PlaceInParent(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
  return PlaceOf(rect);
}

Place FrameOf(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  return PlaceOf(rect);
}

LOGFONTW FontOf(HWND window) {
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

// The width of the window's own text in the window's own font.
int TextWidthOf(HWND window) {
  wchar_t text[256]{};
  const int length = ::GetWindowTextW(window, text, 256);
  const platform::ScopedGetDC screen(nullptr);
  const platform::ScopedSelect select(screen.get(), reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)));
  SIZE extent{};
  ::GetTextExtentPoint32W(screen.get(), text, length, &extent);
  return extent.cx;
}

struct DpiCase {
  UINT dpi;
  int textHeight;  // Tahoma's, as measured on Windows
};

void PrintTo(const DpiCase& c, std::ostream* out) { *out << c.dpi << " dpi"; }

int FontHeightAt(UINT dpi) { return -::MulDiv(-designFontHeight, static_cast<int>(dpi), designDpi); }

HWND WindowOf(const ui::TForm1& form, ControlId id) {
  return id == ui::FormId ? form.Handle() : form.Control(id).Handle();
}

// How a failure names a window: as the design does, or by its class.
std::string NameOf(const ui::TForm1& form, HWND window) {
  if (window == form.Handle()) return "Form1";
  for (const Designed& control : designed) {
    if (form.Control(control.id).Handle() == window) return control.name;
  }
  if (window == nullptr) return "no window";
  char windowClass[64]{};
  ::GetClassNameA(window, windowClass, 64);
  return std::string("a window of class ") + windowClass;
}

// The frame Windows reports for the window's style at `dpi`, less the frame
// the system draws around it: nothing on Windows. Wine draws every frame for
// the resolution its process started with, so after a move a window that
// sized its frame for the new resolution, as Windows asks, has a client area
// larger or smaller by this much.
SIZE FrameNotDrawn(HWND window, UINT dpi) {
  RECT reported{};
  ::AdjustWindowRectExForDpi(&reported, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
  RECT frame{};
  ::GetWindowRect(window, &frame);
  RECT client{};
  ::GetClientRect(window, &client);
  return {(reported.right - reported.left) - (frame.right - frame.left - client.right),
          (reported.bottom - reported.top) - (frame.bottom - frame.top - client.bottom)};
}

// Every control's parent, place, size and font, and the client area: the
// written-out design scaled by the measured text height against the
// design's, rounded as MulDiv rounds.
void ExpectLaidOutAsDesigned(const ui::TForm1& form, const DpiCase& c) {
  const auto measured = platform::CreateUiFont(L"Tahoma", FontHeightAt(c.dpi), false);
  ASSERT_EQ(platform::TextHeight(measured.get()), c.textHeight) << "Tahoma is installed";
  const auto scale = [&c](int length) { return ::MulDiv(length, c.textHeight, designTextHeight); };

  RECT client{};
  ::GetClientRect(form.Handle(), &client);
  const SIZE notDrawn = FrameNotDrawn(form.Handle(), c.dpi);
  EXPECT_EQ(PlaceOf(client), (Place{0, 0, scale(designClient.cx) + notDrawn.cx, scale(designClient.cy) + notDrawn.cy}))
      << "the client area, with " << notDrawn.cx << " x " << notDrawn.cy
      << " of the frame for this resolution that the system does not draw";

  for (const Designed& control : designed) {
    const HWND window = form.Control(control.id).Handle();
    EXPECT_EQ(::GetParent(window), WindowOf(form, control.parent)) << control.name << "'s parent";
    Place expected{scale(control.left), scale(control.top), scale(control.width), scale(control.height)};
    if (control.fillsPage) {
      RECT area{};
      ::GetClientRect(::GetParent(window), &area);
      ::SendMessageW(::GetParent(window), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
      expected = PlaceOf(area);
    } else if (control.tabOrder == noTabStop) {
      // The labels, which the keyboard skips, may be wider than designed,
      // and then only as wide as their text.
      expected.width = std::max(expected.width, TextWidthOf(window));
    }
    EXPECT_EQ(PlaceInParent(window), expected) << control.name;

    if (control.fillsPage) continue;  // a page shows no text of its own
    const LOGFONTW font = FontOf(window);
    EXPECT_STREQ(font.lfFaceName, L"Tahoma") << control.name;
    EXPECT_EQ(font.lfHeight, FontHeightAt(c.dpi)) << control.name;
    EXPECT_EQ(font.lfUnderline != 0, control.underlined) << control.name;
    EXPECT_EQ(font.lfWeight, FW_NORMAL) << control.name;
  }
}

// What Windows does when a per-monitor window moves to a monitor of another
// resolution: it asks the window for its frame there (Wine never does) and,
// if the window does not answer, scales the frame by the ratio of the
// resolutions; then it suggests a rectangle of that size at the window's
// top-left. Gives the suggestion; `answered` says whether the window did.
RECT MoveToDpi(HWND window, UINT from, UINT to, bool& answered) {
  RECT frame{};
  ::GetWindowRect(window, &frame);
  SIZE size{::MulDiv(frame.right - frame.left, static_cast<int>(to), static_cast<int>(from)),
            ::MulDiv(frame.bottom - frame.top, static_cast<int>(to), static_cast<int>(from))};
  SIZE asked{};
  answered = ::SendMessageW(window, WM_GETDPISCALEDSIZE, to, reinterpret_cast<LPARAM>(&asked)) != FALSE;
  if (answered) size = asked;
  RECT suggested{frame.left, frame.top, frame.left + size.cx, frame.top + size.cy};
  ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
  return suggested;
}

// The layout is measured in Tahoma, which every Windows has. A Wine prefix
// has it only once Wine's fonts are put in (the tests' prefix has them; the
// fresh one the test kit runs in under Wine has not), and without it the
// text, and so every length, is another font's: the layout tests then say
// so and skip.
bool TahomaInstalled() {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  std::wcscpy(wanted.lfFaceName, L"Tahoma");
  bool found = false;
  const platform::ScopedGetDC screen(nullptr);
  ::EnumFontFamiliesExW(
      screen.get(), &wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM param) -> int {
        *reinterpret_cast<bool*>(param) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  return found;
}
constexpr char noTahoma[] = "Tahoma is not installed here, and the layout is measured in Tahoma";

constexpr wchar_t startUpDpiVariable[] = L"SORVANE_TEST_STARTUP_DPI";

UINT StartUpDpi() {
  wchar_t value[16]{};
  return ::GetEnvironmentVariableW(startUpDpiVariable, value, 16) > 0 ? static_cast<UINT>(_wtoi(value)) : 0;
}

// A child whose window opened at another resolution than the one it was
// started for has nothing to test: it ends at once with this exit code plus
// the resolution it found, and its parent skips with the reason.
constexpr DWORD startedAtAnotherDpi = 0x5D900000;
constexpr DWORD foundDpiMask = 0xFFFF;

// A DWORD value for as long as it lives; the value before (or its absence)
// comes back however the test ends, so no later test starts on a changed
// screen. With `onlyWherePresent`, a value this Windows does not have is
// left alone.
class ScopedDword {
 public:
  ScopedDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value, bool onlyWherePresent = false)
      : name_(name) {
    const LSTATUS opened = onlyWherePresent
                               ? ::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key_.put())
                               : ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                                   nullptr, key_.put(), nullptr);
    if (onlyWherePresent && opened == ERROR_FILE_NOT_FOUND) return;
    EXPECT_EQ(opened, ERROR_SUCCESS) << "opening " << Narrow(path);
    DWORD previous = 0;
    DWORD size = sizeof previous;
    if (::RegQueryValueExW(key_.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&previous), &size) ==
        ERROR_SUCCESS) {
      previous_ = previous;
    } else if (onlyWherePresent) {
      key_.reset();
      return;
    }
    EXPECT_EQ(Set(value), ERROR_SUCCESS) << "setting " << Narrow(name) << " to " << value;
  }
  ScopedDword(const ScopedDword&) = delete;
  ScopedDword& operator=(const ScopedDword&) = delete;
  ~ScopedDword() {
    if (!key_) return;
    const LSTATUS restored = previous_ ? Set(*previous_) : ::RegDeleteValueW(key_.get(), name_);
    EXPECT_EQ(restored, ERROR_SUCCESS) << "putting " << Narrow(name_) << " back";
  }

 private:
  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
  LSTATUS Set(DWORD value) const {
    return ::RegSetValueExW(key_.get(), name_, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  const wchar_t* name_;
  platform::UniqueHkey key_;
  std::optional<DWORD> previous_;
};

// Where Wine 10 keeps the resolution of the first monitor: with its display
// device, the value Dpi of the device's key under the current hardware
// profile (wine-mirror/wine, dlls/win32u/sysparams.c, read_source_from_registry),
// written from LogPixels when Wine first lists the displays of a session, and
// read by every process started after. Empty where the device map names no
// such key (Wine 8, Windows).
std::wstring FirstDisplayDeviceKey() {
  platform::UniqueHkey video;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\VIDEO", 0, KEY_QUERY_VALUE, video.put()) !=
      ERROR_SUCCESS) {
    return {};
  }
  wchar_t device[512]{};
  DWORD size = sizeof device - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(video.get(), L"\\Device\\Video0", nullptr, &type, reinterpret_cast<BYTE*>(device), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  constexpr std::wstring_view machine = L"\\Registry\\Machine\\";
  const std::wstring path(device);
  if (path.size() <= machine.size() || ::_wcsnicmp(path.c_str(), machine.data(), machine.size()) != 0) return {};
  return L"System\\CurrentControlSet\\Hardware Profiles\\Current\\" + path.substr(machine.size());
}

// The resolution for processes started while it lives: LogPixels, which
// Wine 8 reads at a process's start, and where there is one, the display
// device's Dpi, which Wine 10 reads instead.
class ScopedStartUpDpi {
 public:
  explicit ScopedStartUpDpi(DWORD dpi)
      : logPixels_(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", dpi),
        deviceDpi_(HKEY_LOCAL_MACHINE, FirstDisplayDeviceKey(), L"Dpi", dpi, true) {}

 private:
  ScopedDword logPixels_;
  ScopedDword deviceDpi_;
};

// A process that does not outlive its test: ended when it overruns its time,
// or when the test leaves before it has waited for it.
class ChildProcess {
 public:
  explicit ChildProcess(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process) == FALSE) {
      error_ = ::GetLastError();
      return;
    }
    process_.reset(process.hProcess);
    thread_.reset(process.hThread);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) End();
  }

  DWORD StartError() const noexcept { return error_; }

  // The exit code, or nothing when the process ran over and was ended.
  std::optional<DWORD> Finish(DWORD timeoutMs) {
    if (::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) {
      End();
      return std::nullopt;
    }
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process_.get(), &exitCode);
    return exitCode;
  }

 private:
  void End() noexcept {
    ::TerminateProcess(process_.get(), ERROR_TIMEOUT);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }
  platform::UniqueHandle process_;
  platform::UniqueHandle thread_;
  DWORD error_ = ERROR_SUCCESS;
};

// Wine takes the screen's resolution from the registry when a process starts
// (ScopedStartUpDpi), so a window that starts on another screen is tested in
// a child process started after the setting has changed: it runs one test of
// this program, which knows from the environment that it is that child. The
// child first finds out where its window opened, and where that is not the
// resolution asked for (a Windows that takes it from elsewhere), the test
// skips and says what the child found.
void PassesInAChildStartedAt(UINT dpi, const std::string& testName) {
  if (!RunningUnderWine()) GTEST_SKIP() << "Windows applies a new resolution only at the next sign-in";
  if (!TahomaInstalled()) GTEST_SKIP() << noTahoma;
  const ScopedStartUpDpi screen(dpi);
  wchar_t self[MAX_PATH]{};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring commandLine =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=" + std::wstring(testName.begin(), testName.end());
  ::SetEnvironmentVariableW(startUpDpiVariable, std::to_wstring(dpi).c_str());
  ChildProcess child(commandLine);
  ::SetEnvironmentVariableW(startUpDpiVariable, nullptr);
  ASSERT_EQ(child.StartError(), static_cast<DWORD>(ERROR_SUCCESS)) << "starting the child";
  constexpr DWORD timeoutMs = 60000;
  const std::optional<DWORD> exitCode = child.Finish(timeoutMs);
  ASSERT_TRUE(exitCode) << "the child ran over " << timeoutMs / 1000 << " s and was ended";
  if ((*exitCode & ~foundDpiMask) == startedAtAnotherDpi) {
    GTEST_SKIP() << "this Windows opened the window of a process started with LogPixels at " << dpi << " at "
                 << (*exitCode & foundDpiMask) << " dpi: it takes a new resolution from elsewhere than LogPixels "
                 << "or the display device's Dpi at a process's start, and the test knows no other way there";
  }
  EXPECT_EQ(*exitCode, 0U) << "the child's output above says what differed";
}

std::string DpiName(const ::testing::TestParamInfo<DpiCase>& param) { return "Dpi" + std::to_string(param.param.dpi); }

// A window test that first brings the window to a screen of a resolution.
class OnAScreen : public WindowTest {
 protected:
  void SetUp() override {
    if (!TahomaInstalled()) GTEST_SKIP() << noTahoma;
  }

  // Started there by AtStartUp, or else moved there as Windows moves it.
  void StartOnAScreenOf(UINT dpi) {
    Start(145);
    const UINT startedAt = platform::WindowDpi(form->Handle());
    if (StartUpDpi() != 0 && startedAt != StartUpDpi()) {
      std::printf("the child's window opened at %u dpi, not at the %u dpi it was started for\n", startedAt,
                  StartUpDpi());
      std::fflush(stdout);
      ::ExitProcess(startedAtAnotherDpi | startedAt);
    }
    if (startedAt != dpi) {
      bool answered = false;
      MoveToDpi(form->Handle(), startedAt, dpi, answered);
      Pump();
    }
  }
};

class Layout : public OnAScreen, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(Layout, EveryControlWhereTheDesignPutsIt) {
  const DpiCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartOnAScreenOf(c.dpi));
  ExpectLaidOutAsDesigned(*form, c);
  for (const ui::ControlDesign& design : Design) {
    if (design.kind == ControlKind::PageControl) continue;  // its caption is its page's
    EXPECT_EQ(form->Control(design.id).Caption(), design.caption) << "control " << int{design.id};
  }
}

INSTANTIATE_TEST_SUITE_P(MainWindow, Layout, ::testing::Values(DpiCase{96, 12}, DpiCase{120, 16}, DpiCase{144, 19}),
                         DpiName);

struct MoveCase {
  UINT from;
  DpiCase to;
};

void PrintTo(const MoveCase& m, std::ostream* out) { *out << m.from << " to " << m.to.dpi << " dpi"; }

class DpiChange : public OnAScreen, public ::testing::WithParamInterface<MoveCase> {};

// Moved to a monitor of another resolution as Windows moves a window: it
// says how big it will be there, takes the rectangle it is then given, and
// is laid out exactly for the new resolution.
TEST_P(DpiChange, TakesTheFrameItAsksForOnAMoveToAnotherResolution) {
  const MoveCase m = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartOnAScreenOf(m.from));
  bool answered = false;
  const RECT suggested = MoveToDpi(form->Handle(), m.from, m.to.dpi, answered);
  Pump();
  EXPECT_TRUE(answered) << "WM_GETDPISCALEDSIZE went unanswered";
  EXPECT_EQ(FrameOf(form->Handle()), PlaceOf(suggested)) << "the frame is the suggested rectangle";
  ExpectLaidOutAsDesigned(*form, m.to);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, DpiChange, ::testing::Values(MoveCase{96, {144, 19}}, MoveCase{144, {120, 16}}),
                         [](const ::testing::TestParamInfo<MoveCase>& param) {
                           return "From" + std::to_string(param.param.from) + "To" + std::to_string(param.param.to.dpi);
                         });

struct StartUpCase {
  const char* name;
  UINT dpi;
  const char* test;  // the test the child runs
};

void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.dpi << " dpi"; }

// Not a window test: the window tests' scratch registry would take the
// setting meant for the child.
class AtStartUp : public ::testing::TestWithParam<StartUpCase> {};

TEST_P(AtStartUp, PassesOnAScreenOfThisResolution) { PassesInAChildStartedAt(GetParam().dpi, GetParam().test); }

INSTANTIATE_TEST_SUITE_P(
    MainWindow, AtStartUp,
    ::testing::Values(StartUpCase{"Layout120", 120, "MainWindow/Layout.EveryControlWhereTheDesignPutsIt/Dpi120"},
                      StartUpCase{"Layout144", 144, "MainWindow/Layout.EveryControlWhereTheDesignPutsIt/Dpi144"},
                      StartUpCase{
                          "DpiChangeFrom144", 144,
                          "MainWindow/DpiChange.TakesTheFrameItAsksForOnAMoveToAnotherResolution/From144To120"}),
    [](const ::testing::TestParamInfo<StartUpCase>& param) { return std::string(param.param.name); });

using MainWindowFrame = WindowTest;

TEST_F(MainWindowFrame, AFixedDialogFrameWithOnlyACloseBox) {
  Start();
  const auto style = ::GetWindowLongPtrW(form->Handle(), GWL_STYLE);
  const auto exStyle = ::GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE);
  EXPECT_EQ(form->Caption(), expected::mainCaption);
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
  std::vector<ControlId> walk;
  AppendTabWalk(ui::FormId, walk);
  // Once round, from the first stop back to it.
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= walk.size(); ++i)
    expected.emplace_back(NameOf(*form, WindowOf(*form, walk[i % walk.size()])));
  form->Control(walk.front()).SetFocus();
  std::vector<std::string> visited;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Key(VK_TAB);
    visited.push_back(NameOf(*form, ::GetFocus()));
  }
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(Boxes(), "1101000") << "moving the focus changes nothing";
}

// Screen readers walk siblings in this order: "You must restart" is read
// before the boxes it is about, the buttons after the page.
TEST_F(MainWindowFrame, ChildrenStackInTheOrderTheDesignCreatesThem) {
  Start();
  std::vector<ControlId> parents{ui::FormId};
  for (const Designed& control : designed) parents.push_back(control.id);
  for (const ControlId parent : parents) {
    std::vector<std::string> expected;
    for (const Designed& control : designed) {
      if (control.parent == parent) expected.emplace_back(control.name);
    }
    std::vector<std::string> stacked;
    for (HWND child = ::GetWindow(WindowOf(*form, parent), GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
      const std::string name = NameOf(*form, child);
      // A tab control makes its own scroll arrows when its tabs do not fit,
      // as while it is created before it has its size, and keeps them hidden
      // afterwards: a part of the control, not of the design.
      if (name.rfind("a window", 0) == 0 && !::IsWindowVisible(child)) continue;
      stacked.push_back(name);
    }
    EXPECT_EQ(stacked, expected) << "the children of " << NameOf(*form, WindowOf(*form, parent)) << ", top first";
  }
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
