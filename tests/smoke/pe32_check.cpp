// Looks at the 32-bit Sorvane from a 64-bit process under the same
// wineserver, the way the x86-64 tests look at the x86-64 build: by caption,
// never through the program's own code, so that the shipped PE32 is judged
// only by what it shows.
//
//   pe32_check.exe show BITS TIMEOUT_MS        window visible, seven boxes read BITS,
//                                              buttons from the common controls 6
//   pe32_check.exe apply BOX BITS TIMEOUT_MS   click box BOX (1-7), expect BITS, Apply,
//                                              answer the completion box with OK
//   pe32_check.exe close TIMEOUT_MS            close box, then the process's exit code
//
// Prints "ok   PE32 smoke: ..." for what held and "FAIL PE32 smoke: ..." for
// what did not; exit code 0 only when everything held, 2 for a usage error.
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace {

using sorvane::platform::UniqueHandle;
using Clock = std::chrono::steady_clock;

constexpr wchar_t mainCaption[] = L"Sorvane/Autoplay";
// The captions as the user reads them, trailing and double blanks included:
// a drifting caption should fail here rather than go unnoticed.
constexpr std::array<const wchar_t*, 7> boxCaptions{
    L"Disables AutoRun on drives of unknown type ", L"Disables AutoRun on removable drives (USB)",
    L"Disables AutoRun on fixed drives  (HDD)",     L"Disables AutoRun on network drives ",
    L"Disables AutoRun on CD-ROM drives (CD/DVD)",  L"Disables AutoRun on RAM disks ",
    L"Disables AutoRun on all kinds of drives "};
constexpr std::array<const wchar_t*, 3> buttonCaptions{L"Apply", L"Default", L"Close"};
constexpr wchar_t boxTitle[] = L"Sorvane";
constexpr wchar_t doneText[] = L"Done. You must restart your computer to apply these changes.";
// A message box is a dialog; its text is the static control with this id.
constexpr wchar_t dialogClass[] = L"#32770";
constexpr int boxTextId = 0xFFFF;

// Under qemu the program needs hundreds of milliseconds for a message that a
// native one answers at once; a reply slower than this means it is stuck.
constexpr UINT replyTimeoutMs = 20000;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string Quoted(const std::wstring& text) { return "'" + Narrow(text) + "'"; }

std::string Hex(ULONG_PTR value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

void Ok(const std::string& what) {
  std::printf("ok   PE32 smoke: %s\n", what.c_str());
  std::fflush(stdout);
}
int Fail(const std::string& why) {
  std::printf("FAIL PE32 smoke: %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

std::string Elapsed(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) + " ms";
}

template <typename Condition>
bool WaitUntil(Clock::time_point deadline, Condition condition) {
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    ::Sleep(250);
  }
}

std::wstring TextOf(HWND window) {
  wchar_t text[512]{};
  ::GetWindowTextW(window, text, 512);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256]{};
  ::GetClassNameW(window, name, 256);
  return name;
}

DWORD ProcessOf(HWND window) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  return process;
}

BOOL CALLBACK Collect(HWND window, LPARAM param) noexcept {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  return TRUE;
}

std::vector<HWND> TopLevel() {
  std::vector<HWND> windows;
  ::EnumWindows(&Collect, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::vector<HWND> Descendants(HWND parent) {
  std::vector<HWND> windows;
  ::EnumChildWindows(parent, &Collect, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

HWND FirstOfClass(HWND parent, const wchar_t* name) {
  for (const HWND child : Descendants(parent)) {
    if (ClassOf(child) == name) return child;
  }
  return nullptr;
}

// Visible windows with the caption; more than one means a leftover copy.
std::vector<HWND> MainWindows() {
  std::vector<HWND> found;
  for (const HWND window : TopLevel()) {
    if (::IsWindowVisible(window) && TextOf(window) == mainCaption) found.push_back(window);
  }
  return found;
}

// The ancestry of a box, e.g. "#32770 < SysTabControl32 < ...", to show in
// the report where the program put it.
std::string Ancestry(HWND window, HWND top) {
  std::string chain;
  for (HWND parent = ::GetParent(window); parent != nullptr && parent != top; parent = ::GetParent(parent)) {
    chain += (chain.empty() ? "" : " < ") + Narrow(ClassOf(parent));
  }
  return chain;
}

struct Boxes {
  std::array<HWND, boxCaptions.size()> windows{};
  std::string missing;
};

Boxes FindBoxes(HWND top) {
  Boxes boxes;
  const std::vector<HWND> children = Descendants(top);
  for (std::size_t i = 0; i < boxCaptions.size(); ++i) {
    for (const HWND child : children) {
      if (ClassOf(child) != L"Button" || TextOf(child) != boxCaptions[i]) continue;
      const LONG_PTR type = ::GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK;
      if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) boxes.windows[i] = child;
    }
    if (boxes.windows[i] == nullptr) boxes.missing += (boxes.missing.empty() ? "" : ", ") + Quoted(boxCaptions[i]);
  }
  return boxes;
}

// One character per box: 1 checked, 0 not, ? no answer.
std::string ReadBits(const Boxes& boxes) {
  std::string bits;
  for (const HWND box : boxes.windows) {
    DWORD_PTR state = 0;
    if (::SendMessageTimeoutW(box, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, replyTimeoutMs, &state) == 0) {
      bits += '?';
    } else {
      bits += state == BST_CHECKED ? '1' : state == BST_UNCHECKED ? '0' : '?';
    }
  }
  return bits;
}

HWND FindButton(HWND top, const wchar_t* caption) {
  for (const HWND child : Descendants(top)) {
    if (ClassOf(child) == L"Button" && TextOf(child) == caption) return child;
  }
  return nullptr;
}

// Whether the window belongs to a 32-bit process: the point of this check is
// that a 64-bit process can read the shipped 32-bit build.
std::string Bitness(DWORD process) {
  const UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (!handle) return "unknown (OpenProcess error " + std::to_string(::GetLastError()) + ")";
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(handle.get(), &wow64)) {
    return "unknown (IsWow64Process error " + std::to_string(::GetLastError()) + ")";
  }
  wchar_t image[MAX_PATH]{};
  DWORD size = MAX_PATH;
  const bool named = ::QueryFullProcessImageNameW(handle.get(), 0, image, &size) != 0;
  return std::string(wow64 ? "32-bit" : "64-bit") + (named ? " " + Quoted(image) : "");
}

ULONG_PTR ClassModule(HWND window) { return ::GetClassLongPtrW(window, GCLP_HMODULE); }

// Whether the buttons are the common controls 6 ones that the manifest asks
// for. The module list of the process cannot tell from outside here: under
// qemu the 32-bit Wine is no WoW64 process, so EnumProcessModulesEx fails
// (ERROR_NOACCESS), and the host maps name the builtin under /usr/lib either
// way (the script reads the loader's trace for the path). What can be seen is
// who registered the class the boxes were made from: with version 6, comctl32
// registered it in the process, as it did the tab control's; without it, they
// are user32's system buttons, registered with the dialog class.
int ExpectCommonControls6(HWND top, HWND box) {
  const HWND tab = FirstOfClass(top, L"SysTabControl32");
  const HWND page = FirstOfClass(top, dialogClass);
  if (tab == nullptr || page == nullptr) return Fail("no tab control and dialog page to compare the boxes with");
  const ULONG_PTR buttons = ClassModule(box);
  const ULONG_PTR controls = ClassModule(tab);
  const ULONG_PTR system = ClassModule(page);
  const std::string modules = "(class module of the boxes " + Hex(buttons) + ", of the tab control " + Hex(controls) +
                              ", of the dialog page " + Hex(system) + ")";
  if (buttons == system || buttons != controls) {
    return Fail("the check boxes are user32's own buttons, not those of the common controls 6 " + modules);
  }
  Ok("the check boxes come from the common controls 6, like the tab control " + modules);
  return 0;
}

int Show(const std::string& expected, DWORD timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<HWND> found;
  if (!WaitUntil(deadline, [&] { return !(found = MainWindows()).empty(); })) {
    return Fail("no visible window " + Quoted(mainCaption) + " within " + std::to_string(timeoutMs / 1000) + " s");
  }
  if (found.size() > 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption));
  const HWND top = found.front();
  const DWORD process = ProcessOf(top);
  const std::string bitness = Bitness(process);
  Ok("window " + Quoted(mainCaption) + " visible (process " + std::to_string(process) + ", " + bitness + ")");
  if (bitness.rfind("32-bit", 0) != 0) return Fail("the window's process is not 32-bit: " + bitness);

  // Visible means created, but the first state may still be on its way.
  Boxes boxes;
  std::string bits;
  if (!WaitUntil(deadline, [&] {
        boxes = FindBoxes(top);
        return boxes.missing.empty() && (bits = ReadBits(boxes)) == expected;
      })) {
    if (!boxes.missing.empty()) return Fail("check boxes missing: " + boxes.missing);
    return Fail("the seven boxes read " + bits + ", expected " + expected);
  }
  Ok("seven check boxes under " + Ancestry(boxes.windows[0], top) + " read " + bits + " (BM_GETCHECK from a " +
     "64-bit process)");

  std::string missing;
  for (const wchar_t* caption : buttonCaptions) {
    if (FindButton(top, caption) == nullptr) missing += (missing.empty() ? "" : ", ") + Quoted(caption);
  }
  if (!missing.empty()) return Fail("buttons missing: " + missing);
  Ok("buttons 'Apply', 'Default', 'Close' present");
  return ExpectCommonControls6(top, boxes.windows[0]);
}

struct SeenBox {
  std::wstring title;
  std::wstring text;
  std::vector<std::wstring> buttons;
};

SeenBox ReadBox(HWND box) {
  SeenBox seen{TextOf(box), {}, {}};
  for (const HWND child : Descendants(box)) {
    if (!::IsWindowVisible(child)) continue;
    if (ClassOf(child) == L"Button") seen.buttons.push_back(TextOf(child));
    if (ClassOf(child) == L"Static" && ::GetDlgCtrlID(child) == boxTextId) seen.text = TextOf(child);
  }
  return seen;
}

std::string Describe(const SeenBox& box) {
  std::string buttons;
  for (const std::wstring& caption : box.buttons) buttons += (buttons.empty() ? "" : ", ") + Quoted(caption);
  return "box titled " + Quoted(box.title) + " saying " + Quoted(box.text) + " with buttons " +
         (buttons.empty() ? "(none)" : buttons);
}

// Top-level dialogs of the process: its message boxes. The page inside the
// main window is a dialog too, but a child, so it is not among them.
std::vector<HWND> OpenBoxes(DWORD process) {
  std::vector<HWND> boxes;
  HWND after = nullptr;
  while ((after = ::FindWindowExW(nullptr, after, dialogClass, nullptr)) != nullptr) {
    if (ProcessOf(after) == process && ::IsWindowVisible(after)) boxes.push_back(after);
  }
  return boxes;
}

// A person's change: one box clicked, Apply, the completion box read and
// answered with OK.
int Apply(std::size_t box, const std::string& expected, DWORD timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::vector<HWND> found = MainWindows();
  if (found.size() != 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption) + " to use");
  const HWND top = found.front();
  const DWORD process = ProcessOf(top);
  const Boxes boxes = FindBoxes(top);
  if (!boxes.missing.empty()) return Fail("check boxes missing: " + boxes.missing);
  const HWND apply = FindButton(top, L"Apply");
  if (apply == nullptr) return Fail("no button 'Apply'");
  if (::IsWindowEnabled(apply)) return Fail("'Apply' is enabled before anything was changed");

  const auto clicked = Clock::now();
  DWORD_PTR ignored = 0;
  if (!::SendMessageTimeoutW(boxes.windows[box - 1], BM_CLICK, 0, 0, SMTO_NORMAL, replyTimeoutMs, &ignored)) {
    return Fail("clicking box " + std::to_string(box) + " did not return within " +
                std::to_string(replyTimeoutMs / 1000) + " s");
  }
  std::string bits;
  if (!WaitUntil(deadline, [&] { return (bits = ReadBits(boxes)) == expected && ::IsWindowEnabled(apply); })) {
    return Fail("after clicking box " + std::to_string(box) + " the boxes read " + bits + " and 'Apply' is " +
                (::IsWindowEnabled(apply) ? "enabled" : "disabled") + ", expected " + expected + " and enabled");
  }
  Ok("box " + std::to_string(box) + " " + Quoted(boxCaptions[box - 1]) + " clicked: boxes read " + bits +
     ", 'Apply' enabled (" + Elapsed(clicked) + ")");

  // A sent click would return only once the modal box were gone.
  const auto applied = Clock::now();
  if (!::PostMessageW(apply, BM_CLICK, 0, 0)) {
    return Fail("PostMessage(BM_CLICK) to 'Apply' failed: error " + std::to_string(::GetLastError()));
  }
  std::vector<HWND> open;
  if (!WaitUntil(deadline, [&] { return !(open = OpenBoxes(process)).empty(); })) {
    return Fail("no message box within " + std::to_string(timeoutMs / 1000) + " s of 'Apply'");
  }
  if (open.size() > 1) return Fail(std::to_string(open.size()) + " message boxes at once");
  const HWND done = open.front();
  // Its buttons may still be on their way when the box turns visible.
  SeenBox seen;
  WaitUntil(deadline, [&] { return !(seen = ReadBox(done)).buttons.empty() && !seen.text.empty(); });
  const std::string described = Describe(seen);
  if (seen.title != boxTitle || seen.text != doneText || seen.buttons != std::vector<std::wstring>{L"OK"}) {
    return Fail("expected the box titled " + Quoted(boxTitle) + " saying " + Quoted(doneText) +
                " with one button 'OK', saw a " + described);
  }
  if (::IsWindowEnabled(top)) return Fail("the completion box does not block the main window");
  Ok("'Apply' showed the " + described + " (" + Elapsed(applied) + ")");

  const HWND ok = ::GetDlgItem(done, IDOK);
  if (ok == nullptr) return Fail("the box's 'OK' does not answer as IDOK");
  const auto answered = Clock::now();
  ::SendMessageTimeoutW(ok, BM_CLICK, 0, 0, SMTO_NORMAL, replyTimeoutMs, &ignored);
  if (!WaitUntil(deadline, [&] { return !::IsWindow(done); })) return Fail("the box stayed after 'OK'");
  if (!WaitUntil(deadline, [&] { return !::IsWindowEnabled(apply) && ::IsWindowEnabled(top); })) {
    return Fail("after 'OK' the window is " + std::string(::IsWindowEnabled(top) ? "enabled" : "still disabled") +
                " and 'Apply' " + (::IsWindowEnabled(apply) ? "still enabled" : "disabled"));
  }
  if ((bits = ReadBits(boxes)) != expected) return Fail("after 'OK' the boxes read " + bits + ", not " + expected);
  Ok("'OK' closed the box; 'Apply' disabled again, boxes still read " + bits + " (" + Elapsed(answered) + ")");
  return 0;
}

// Returns once the whole window has painted, so that a screenshot taken
// next shows it drawn: RDW_UPDATENOW sends WM_PAINT to every part that needs
// it and waits for each, and the two round trips after it let the program's
// thread reach its queue, where Wine hands what it drew to the display.
int Paint(DWORD timeoutMs) {
  const std::vector<HWND> found = MainWindows();
  if (found.size() != 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption) + " to paint");
  const auto start = Clock::now();
  if (!::RedrawWindow(found.front(), nullptr, nullptr,
                      RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW)) {
    return Fail("RedrawWindow failed: error " + std::to_string(::GetLastError()));
  }
  for (int trip = 0; trip < 2; ++trip) {
    DWORD_PTR ignored = 0;
    if (!::SendMessageTimeoutW(found.front(), WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &ignored)) {
      return Fail("the window did not answer WM_NULL within " + std::to_string(timeoutMs / 1000) + " s of painting");
    }
  }
  Ok("window painted (" + Elapsed(start) + ")");
  return 0;
}

int Close(DWORD timeoutMs) {
  const std::vector<HWND> found = MainWindows();
  if (found.size() != 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption) + " to close");
  const DWORD process = ProcessOf(found.front());
  // Held before the window goes, to read the exit code.
  const UniqueHandle handle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (!handle) return Fail("cannot open process " + std::to_string(process));
  const auto start = Clock::now();
  // What a click on the close box sends.
  if (!::PostMessageW(found.front(), WM_SYSCOMMAND, SC_CLOSE, 0)) {
    return Fail("PostMessage(WM_SYSCOMMAND, SC_CLOSE) failed: error " + std::to_string(::GetLastError()));
  }
  if (::WaitForSingleObject(handle.get(), timeoutMs) != WAIT_OBJECT_0) {
    const std::vector<HWND> open = OpenBoxes(process);
    if (!open.empty()) return Fail("instead of ending, the program asks: " + Describe(ReadBox(open.front())));
    return Fail("the process did not end within " + std::to_string(timeoutMs / 1000) + " s of SC_CLOSE");
  }
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(handle.get(), &code);
  if (code != 0) return Fail("the process ended with exit code " + std::to_string(code) + " after SC_CLOSE");
  Ok("close box (SC_CLOSE) ended the process in " + Elapsed(start) + ", exit code 0 as Windows saw it");
  return 0;
}

int Usage() {
  std::fputs(
      "usage: pe32_check.exe show BITS TIMEOUT_MS | paint TIMEOUT_MS | apply BOX BITS TIMEOUT_MS |\n"
      "                      close TIMEOUT_MS\n"
      "  BITS: seven digits 0/1, box 1 first; BOX: 1-7\n",
      stderr);
  return 2;
}

bool ParseNumber(const wchar_t* text, DWORD& value) {
  wchar_t* end = nullptr;
  const unsigned long parsed = std::wcstoul(text, &end, 10);
  if (end == text || *end != L'\0') return false;
  value = static_cast<DWORD>(parsed);
  return true;
}

bool ParseBits(const wchar_t* text, std::string& bits) {
  bits = Narrow(text);
  return bits.size() == boxCaptions.size() && bits.find_first_not_of("01") == std::string::npos;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  DWORD timeoutMs = 0;
  DWORD box = 0;
  std::string bits;
  if (command == L"show" && argc == 4 && ParseBits(argv[2], bits) && ParseNumber(argv[3], timeoutMs)) {
    return Show(bits, timeoutMs);
  }
  if (command == L"apply" && argc == 5 && ParseNumber(argv[2], box) && box >= 1 && box <= boxCaptions.size() &&
      ParseBits(argv[3], bits) && ParseNumber(argv[4], timeoutMs)) {
    return Apply(box, bits, timeoutMs);
  }
  if (command == L"paint" && argc == 3 && ParseNumber(argv[2], timeoutMs)) return Paint(timeoutMs);
  if (command == L"close" && argc == 3 && ParseNumber(argv[2], timeoutMs)) return Close(timeoutMs);
  return Usage();
}
