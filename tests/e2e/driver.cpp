// Drives a running Sorvane from outside, the way a person at the screen does:
// it finds the window by its caption and the controls by theirs, reads what
// they show, clicks, types, answers the message boxes and closes the window
// through its close box. Nothing of the program's own code is linked in, so
// a caption or a rule that drifts in the program shows up here as a failure.
//
// It also sets up and reads back the policy value in HKLM and HKCU through
// the registry API, which tells a missing value from a failed read by the
// API's own return code, and does what Wine's reg.exe cannot: key
// permissions, raw values of any type and size. Besides, it counts the
// running program's resources and times how long a program takes to show
// its window.
//
// Every caption, message text, key path and value name of the program that
// the tests use is written once, in tests/expected_texts.h, which the
// GoogleTests share: scripts name the buttons, boxes and texts by the
// driver's short names below, and ask the driver for the key path when
// another reader (reg.exe) needs it.
//
//   sorvane_driver.exe COMMAND [ARGS] [+ COMMAND [ARGS]]...
//
// Commands chained with "+" run in one process against the same window.
// Exit code 0 when every command succeeded; 1 with the reason on stderr when
// one failed; 2 for a usage error; 3 when `key-exists` or `query` found nothing.
#include <windows.h>

#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_handle.h"
#include "tests/expected_texts.h"

namespace {

namespace expected = sorvane::expected;
using sorvane::platform::UniqueAny;
using sorvane::platform::UniqueHandle;
using sorvane::platform::UniqueHkey;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the user sees (tests/expected_texts.h, shared with the GoogleTests),
// and the short names scripts give the buttons and message texts.
using expected::boxCaptions;
using expected::doneText;
using expected::mainCaption;
using expected::policyKey;
using expected::policyValue;
constexpr wchar_t programImage[] = L"Sorvane.exe";
// A message box is a dialog; so is the page inside the main window.
constexpr wchar_t messageBoxClass[] = L"#32770";
constexpr int boxTextId = 0xFFFF;

struct Named {
  const wchar_t* name;  // as a script writes it
  const wchar_t* text;  // as the user reads it
};
constexpr std::array<Named, 3> buttonNames{
    {{L"apply", expected::applyCaption}, {L"default", expected::defaultCaption}, {L"close", expected::closeCaption}}};
constexpr std::array<Named, 4> boxTexts{{{L"applied", doneText},
                                         {L"cant-write", expected::cantWriteText},
                                         {L"invalid-type", expected::invalidTypeText},
                                         {L"failed-get", expected::failedGetText}}};
constexpr wchar_t readOnlyDacl[] = L"D:P(A;;KR;;;WD)";
constexpr wchar_t fullAccessDacl[] = L"D:P(A;;KA;;;WD)";

// Generous: a cold Wine needs seconds for its first window, and a slow run
// should fail on what it saw, not on the clock.
constexpr milliseconds windowTimeout{15000};
constexpr milliseconds boxTimeout{5000};
constexpr milliseconds stateTimeout{3000};
constexpr milliseconds exitTimeout{10000};

struct Failure {
  std::string why;
};

[[noreturn]] void Fail(std::string why) { throw Failure{std::move(why)}; }

struct UsageError {
  std::string why;
};

[[noreturn]] void Usage(std::string why) { throw UsageError{std::move(why)}; }

inline void FreeLocalMemory(void* memory) noexcept { ::LocalFree(memory); }
inline void FreeLocalText(wchar_t* text) noexcept { ::LocalFree(text); }
using UniqueLocalMemory = UniqueAny<void*, FreeLocalMemory>;
using UniqueLocalText = UniqueAny<wchar_t*, FreeLocalText>;

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Quoted, so that the trailing blanks of the captions show in a message.
std::string Quoted(std::wstring_view text) { return "'" + Narrow(text) + "'"; }

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <std::size_t N>
const wchar_t* TextNamed(const std::array<Named, N>& table, std::wstring_view name, const char* what) {
  std::string names;
  for (const Named& entry : table) {
    if (name == entry.name) return entry.text;
    names += (names.empty() ? "" : ", ") + Narrow(entry.name);
  }
  Usage(std::string("unknown ") + what + " " + Narrow(name) + " (" + names + ")");
}

// ---- windows ----

// The text the system keeps for a window of another process, read without a
// message: GetWindowTextLength would send WM_GETTEXTLENGTH to the window's
// thread and wait, with no bound, for whichever process on the desktop owns
// it (the program, Wine's explorer, anything else) to answer.
std::wstring TextOf(HWND window) {
  std::wstring text(256, L'\0');
  for (;;) {
    const int length = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) + 1 < text.size()) {
      text.resize(static_cast<std::size_t>(std::max(length, 0)));
      return text;
    }
    text.resize(text.size() * 2);
  }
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

struct WindowList {
  std::vector<HWND> windows;
  std::exception_ptr error;
};

// No exception may unwind through the system's enumeration; it is carried
// out and rethrown once the enumeration has returned.
BOOL CALLBACK CollectWindow(HWND window, LPARAM param) noexcept {
  auto& list = *reinterpret_cast<WindowList*>(param);
  try {
    list.windows.push_back(window);
    return TRUE;
  } catch (...) {
    list.error = std::current_exception();
    return FALSE;
  }
}

std::vector<HWND> Finish(WindowList& list) {
  if (list.error) std::rethrow_exception(list.error);
  return std::move(list.windows);
}

std::vector<HWND> TopLevelWindows() {
  WindowList list;
  ::EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&list));
  return Finish(list);
}

// Every window below `parent`, at any depth: the check boxes sit on a page
// inside the tab control.
std::vector<HWND> Descendants(HWND parent) {
  WindowList list;
  ::EnumChildWindows(parent, &CollectWindow, reinterpret_cast<LPARAM>(&list));
  return Finish(list);
}

std::vector<HWND> ProcessWindows(DWORD process) {
  std::vector<HWND> windows;
  for (const HWND window : TopLevelWindows()) {
    if (ProcessOf(window) == process) windows.push_back(window);
  }
  return windows;
}

// Wine reports an unhandled exception as its NTSTATUS, which reads best in hex.
std::string ExitText(DWORD code) {
  char text[48];
  std::snprintf(text, sizeof text, "%lu (0x%lX)", static_cast<unsigned long>(code), static_cast<unsigned long>(code));
  return text;
}

// Every running process of that image, by id; the system's process list,
// not windows, so that a program is found before it shows one.
std::vector<DWORD> ProcessesNamed(std::wstring_view image) {
  std::vector<DWORD> found;
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
    Fail("cannot list the processes (error " + std::to_string(::GetLastError()) + ")");
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (::CompareStringOrdinal(entry.szExeFile, -1, image.data(), static_cast<int>(image.size()), TRUE) == CSTR_EQUAL) {
      found.push_back(entry.th32ProcessID);
    }
  }
  return found;
}

// Every look costs the program a share of the wineserver and of the two
// cores it runs on, so looks are at least 10 ms apart. When the awaited thing
// signals a handle (a process that ends), the wait wakes on it at once.
constexpr DWORD pollMs = 10;

template <typename Condition>
bool WaitFor(milliseconds timeout, Condition condition, HANDLE wake = nullptr) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    if (wake != nullptr) {
      ::WaitForSingleObject(wake, pollMs);
    } else {
      ::Sleep(pollMs);
    }
  }
}

milliseconds ParseTimeout(const std::vector<std::wstring>& args, std::size_t at, milliseconds fallback) {
  if (args.size() <= at) return fallback;
  try {
    return milliseconds(std::stoul(args[at]));
  } catch (const std::exception&) {
    Usage("not a time in milliseconds: " + Narrow(args[at]));
  }
}

// ---- message boxes ----

struct SeenBox {
  HWND window = nullptr;
  std::wstring title;
  std::wstring text;
  bool icon = false;
  std::vector<std::wstring> buttons;
  HWND owner = nullptr;
};

SeenBox ReadBox(HWND box) {
  SeenBox seen;
  seen.window = box;
  seen.title = TextOf(box);
  seen.owner = ::GetWindow(box, GW_OWNER);
  for (const HWND child : Descendants(box)) {
    if (!::IsWindowVisible(child)) continue;
    const std::wstring kind = ClassOf(child);
    if (kind == L"Button") {
      seen.buttons.push_back(TextOf(child));
    } else if (kind == L"Static") {
      const LONG_PTR style = ::GetWindowLongPtrW(child, GWL_STYLE);
      if ((style & SS_TYPEMASK) == SS_ICON) {
        seen.icon = seen.icon || ::SendMessageW(child, STM_GETICON, 0, 0) != 0;
      } else if (::GetDlgCtrlID(child) == boxTextId) {
        seen.text = TextOf(child);
      }
    }
  }
  return seen;
}

std::string Describe(const SeenBox& box) {
  std::string buttons;
  for (const std::wstring& button : box.buttons) buttons += (buttons.empty() ? "" : ",") + Quoted(button);
  return "box title=" + Quoted(box.title) + " text=" + Quoted(box.text) + (box.icon ? " icon" : " no-icon") +
         " buttons=[" + buttons + "]";
}

// Looked up by class rather than by walking every top-level window: it is
// polled while the program works, and each look costs the program a share of
// the wineserver.
std::vector<HWND> OpenBoxes(DWORD process) {
  std::vector<HWND> boxes;
  HWND after = nullptr;
  while ((after = ::FindWindowExW(nullptr, after, messageBoxClass, nullptr)) != nullptr) {
    if (ProcessOf(after) == process && ::IsWindowVisible(after)) boxes.push_back(after);
  }
  return boxes;
}

// ---- the program under test ----

// One running Sorvane: its main window, its process, and the controls found
// on it by caption.
class Session {
 public:
  // The window as found on screen, hidden or not; `visible` waits until it is
  // shown, which also means its controls exist.
  HWND MainWindow(bool visible, milliseconds timeout = windowTimeout) {
    if (main_ != nullptr && ::IsWindow(main_) && (!visible || ::IsWindowVisible(main_))) return main_;
    std::vector<HWND> found;
    const bool seen = WaitFor(timeout, [&] {
      found.clear();
      HWND hidden = nullptr;
      for (const HWND window : TopLevelWindows()) {
        if (TextOf(window) != mainCaption) continue;
        if (!visible || ::IsWindowVisible(window)) {
          found.push_back(window);
        } else {
          hidden = window;
        }
      }
      // A box shown while the window is being created holds it back for as
      // long as nobody answers: no use waiting for the window then.
      if (found.empty() && hidden != nullptr) {
        if (const std::vector<HWND> boxes = OpenBoxes(ProcessOf(hidden)); !boxes.empty()) {
          Fail("the window is held back by a " + Describe(ReadBox(boxes.front())));
        }
      }
      if (found.empty()) FailIfProgramEnded();
      return !found.empty();
    });
    if (!seen) {
      Fail("no " + std::string(visible ? "visible " : "") + "window captioned " + Quoted(mainCaption) + " within " +
           std::to_string(timeout.count()) + " ms; " +
           (programId_ != 0 ? "its process " + std::to_string(programId_) + " is running"
                            : "no process " + Narrow(programImage) + " was seen"));
    }
    if (found.size() > 1) {
      Fail(std::to_string(found.size()) + " windows captioned " + Quoted(mainCaption) +
           ": another copy of the program is running");
    }
    Adopt(found.front());
    return main_;
  }

  // The process outlives its window by a moment: once found, it is kept, so
  // that its end can still be watched after the window has gone.
  DWORD Process() {
    if (processId_ == 0) MainWindow(false);
    return processId_;
  }

  HANDLE ProcessHandle() {
    if (processId_ == 0) MainWindow(false);
    if (!process_) Fail("cannot open the program's process (error " + std::to_string(openError_) + ")");
    return process_.get();
  }

  HWND Button(std::wstring_view caption) { return Control(caption, false); }
  HWND NamedButton(std::wstring_view name) { return Button(TextNamed(buttonNames, name, "button")); }

  HWND Box(std::size_t number) { return Control(BoxCaption(number), true); }

  static const wchar_t* BoxCaption(std::size_t number) {
    if (number < 1 || number > boxCaptions.size()) Usage("check boxes are numbered 1 to 7");
    return boxCaptions[number - 1];
  }

  // '1' for every checked box, box 1 first.
  std::string Boxes() {
    std::string shown;
    for (std::size_t i = 1; i <= boxCaptions.size(); ++i) {
      const LRESULT state = ::SendMessageW(Box(i), BM_GETCHECK, 0, 0);
      if (state != BST_CHECKED && state != BST_UNCHECKED) {
        Fail("box " + std::to_string(i) + " shows a third state (" + std::to_string(state) + ")");
      }
      shown.push_back(state == BST_CHECKED ? '1' : '0');
    }
    return shown;
  }

  std::string State() {
    return "boxes=" + Boxes() + " apply=" + (::IsWindowEnabled(NamedButton(L"apply")) ? "enabled" : "disabled");
  }

  HWND Focus() {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(MainWindow(true), nullptr), &info)) return nullptr;
    return info.hwndFocus;
  }

  // Waits until the program's thread has come back to its queue twice. A
  // sent message is answered only when the thread looks at its queue, and
  // between two looks it handles a posted message if one is waiting, so what
  // was posted before has been handled by then. Checks that something did
  // NOT happen rely on this; checks that it did poll instead.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      DWORD_PTR ignored = 0;
      ::SendMessageTimeoutW(MainWindow(false), WM_NULL, 0, 0, SMTO_NORMAL, 2000, &ignored);
    }
  }

  // Fails with what the box says when the program is showing one: a box the
  // scenario did not expect is the most useful thing to report.
  void FailOnBox(const std::string& context) {
    const std::vector<HWND> boxes = OpenBoxes(Process());
    if (!boxes.empty()) Fail("unexpected " + Describe(ReadBox(boxes.front())) + (context.empty() ? "" : " " + context));
  }

 private:
  // The program's process, looked up by its image while its window is
  // awaited: a program that ends before showing its window ends the wait at
  // once, with its exit code, rather than leaving it to run out its bound.
  // Several of that name (another copy) are left to the window's checks.
  void FailIfProgramEnded() {
    if (programId_ == 0) {
      const std::vector<DWORD> running = ProcessesNamed(programImage);
      if (running.size() != 1) return;
      programId_ = running.front();
      program_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, programId_));
    }
    if (!program_ || ::WaitForSingleObject(program_.get(), 0) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    ::GetExitCodeProcess(program_.get(), &code);
    Fail("the program (process " + std::to_string(programId_) + ") ended with exit code " + ExitText(code) +
         " before it showed a window captioned " + Quoted(mainCaption));
  }

  void Adopt(HWND window) {
    if (window == main_) return;
    main_ = window;
    processId_ = ProcessOf(window);
    process_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId_));
    openError_ = process_ ? 0 : ::GetLastError();
  }

  HWND Control(std::wstring_view caption, bool checkBox) {
    std::vector<HWND> found;
    for (const HWND child : Descendants(MainWindow(true))) {
      if (ClassOf(child) != L"Button" || TextOf(child) != caption) continue;
      const LONG_PTR type = ::GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK;
      const bool isCheckBox = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX;
      if (isCheckBox == checkBox) found.push_back(child);
    }
    const std::string what = (checkBox ? "check box " : "button ") + Quoted(caption);
    if (found.empty()) Fail("no " + what + " on the window");
    if (found.size() > 1) Fail(std::to_string(found.size()) + " controls look like " + what);
    if (!::IsWindowVisible(found.front())) Fail(what + " is not visible");
    return found.front();
  }

  HWND main_ = nullptr;
  DWORD processId_ = 0;
  UniqueHandle process_;
  DWORD openError_ = 0;
  DWORD programId_ = 0;
  UniqueHandle program_;
};

// ---- user actions ----

void RequireEnabled(HWND control) {
  if (!::IsWindowEnabled(control)) Fail(Quoted(TextOf(control)) + " is disabled: a user cannot click it");
}

// A click whose handler finishes without a modal box: returns once handled.
void Click(Session& session, HWND control) {
  RequireEnabled(control);
  DWORD_PTR ignored = 0;
  if (!::SendMessageTimeoutW(control, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, &ignored)) {
    session.FailOnBox("after clicking " + Quoted(TextOf(control)));
    Fail("clicking " + Quoted(TextOf(control)) + " did not return within 5 s");
  }
}

// A click that opens a modal box: a sent click would only return once the
// box were gone, so it is posted and the box is awaited by the next step.
void PostClick(HWND control) {
  RequireEnabled(control);
  ::PostMessageW(control, BM_CLICK, 0, 0);
}

struct Key {
  const wchar_t* name;
  WORD code;
};
constexpr std::array<Key, 4> keys{
    {{L"tab", VK_TAB}, {L"space", VK_SPACE}, {L"enter", VK_RETURN}, {L"escape", VK_ESCAPE}}};

// Down and up through the program's own queue to the focused control, as the
// keyboard would deliver them, so its message loop sees them too.
void PressKey(Session& session, std::wstring_view name) {
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return name == k.name; });
  if (key == keys.end()) Usage("unknown key " + Narrow(name) + " (tab, space, enter, escape)");
  // A window just shown may not have been activated yet.
  HWND focus = nullptr;
  if (!WaitFor(stateTimeout, [&] { return (focus = session.Focus()) != nullptr; })) {
    Fail("no control has the keyboard focus");
  }
  const UINT scan = ::MapVirtualKeyW(key->code, MAPVK_VK_TO_VSC);
  const LPARAM down = static_cast<LPARAM>(1U | (scan << 16));
  const LPARAM up = static_cast<LPARAM>(1U | (scan << 16) | 0xC0000000U);
  ::PostMessageW(focus, WM_KEYDOWN, key->code, down);
  ::PostMessageW(focus, WM_KEYUP, key->code, up);
  session.Settle();
}

// Waits for a box, checks what it says and dismisses it with OK, as the user
// reading it would.
// The round trips of Settle come before each wait: a box that a posted click
// opens is up once the program's thread answers from inside the box's modal
// loop, and a box answered with OK is gone once the thread has left it, so
// the first look usually finds what is awaited.
void ExpectBox(Session& session, std::wstring_view text, std::optional<bool> icon) {
  const DWORD process = session.Process();
  session.Settle();
  std::vector<HWND> boxes;
  if (!WaitFor(boxTimeout, [&] {
        boxes = OpenBoxes(process);
        return !boxes.empty();
      })) {
    Fail("no message box with " + Quoted(text) + " within " + std::to_string(boxTimeout.count()) + " ms");
  }
  if (boxes.size() > 1) Fail(std::to_string(boxes.size()) + " message boxes at once");
  const SeenBox box = ReadBox(boxes.front());
  const std::string seen = Describe(box);
  if (box.text != text) Fail("expected text " + Quoted(text) + ", saw " + seen);
  if (box.title != expected::title) Fail("expected title " + Quoted(expected::title) + ", saw " + seen);
  if (icon && box.icon != *icon)
    Fail(std::string("expected ") + (*icon ? "an error icon" : "no icon") + ", saw " + seen);
  if (box.buttons != std::vector<std::wstring>{L"OK"}) Fail("expected one OK button, saw " + seen);
  if (box.owner != nullptr && ::IsWindowEnabled(box.owner)) Fail("the box does not block its window: " + seen);

  const HWND ok = ::GetDlgItem(box.window, IDOK);
  if (ok == nullptr) Fail("the OK button does not answer as IDOK: " + seen);
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(ok, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, &ignored);
  session.Settle();
  if (!WaitFor(boxTimeout, [&] { return !::IsWindow(box.window); })) Fail("the box stayed after OK: " + seen);
}

void ExpectNoBox(Session& session) {
  session.Settle();
  session.FailOnBox("");
}

// The program must end by itself, without asking anything, with exit code 0.
void WaitExit(Session& session, milliseconds timeout) {
  const HANDLE process = session.ProcessHandle();
  const DWORD id = session.Process();
  const bool ended = WaitFor(
      timeout,
      [&] {
        if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
        const std::vector<HWND> boxes = OpenBoxes(id);
        if (!boxes.empty()) Fail("instead of ending, the program asks: " + Describe(ReadBox(boxes.front())));
        return false;
      },
      process);
  if (!ended) Fail("the program did not end within " + std::to_string(timeout.count()) + " ms");
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  if (code != 0) Fail("the program ended with exit code " + ExitText(code));
}

void Close(Session& session, milliseconds timeout) {
  session.ProcessHandle();  // held before the window goes, to read the exit code
  ::PostMessageW(session.MainWindow(true), WM_SYSCOMMAND, SC_CLOSE, 0);
  WaitExit(session, timeout);
}

// Returns once the whole window has painted: RDW_UPDATENOW sends WM_PAINT to
// every part that needs it and waits for each, and the settling round trips
// let the program's thread reach its queue, where Wine hands what it drew to
// the display. A screenshot taken afterwards shows the window drawn.
void Paint(Session& session) {
  const HWND window = session.MainWindow(true);
  if (!::RedrawWindow(window, nullptr, nullptr,
                      RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW)) {
    Fail("RedrawWindow failed (error " + std::to_string(::GetLastError()) + ")");
  }
  session.Settle();
}

std::string Hex(ULONG_PTR value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Whether the check boxes are those of the common controls 6 that the
// manifest asks for. The process's module list cannot tell from outside
// here: under qemu the 32-bit Wine is no WoW64 process, so
// EnumProcessModulesEx fails, and the host maps name the builtin under
// /usr/lib either way (the scenario reads the loader's trace for the path).
// What can be seen is who registered the class the boxes were made from:
// with version 6, comctl32 registered it in the process, as it did the tab
// control's; without it, they are user32's system buttons, registered with
// the dialog class of the page they sit on.
void ExpectCommonControls6(Session& session) {
  const HWND top = session.MainWindow(true);
  HWND tab = nullptr;
  HWND page = nullptr;
  for (const HWND child : Descendants(top)) {
    if (tab == nullptr && ClassOf(child) == L"SysTabControl32") tab = child;
    if (page == nullptr && ClassOf(child) == messageBoxClass) page = child;
  }
  if (tab == nullptr || page == nullptr) Fail("no tab control and dialog page to compare the check boxes with");
  const ULONG_PTR boxes = ::GetClassLongPtrW(session.Box(1), GCLP_HMODULE);
  const ULONG_PTR controls = ::GetClassLongPtrW(tab, GCLP_HMODULE);
  const ULONG_PTR system = ::GetClassLongPtrW(page, GCLP_HMODULE);
  if (boxes == system || boxes != controls) {
    Fail("the check boxes are user32's own buttons, not those of the common controls 6 (class module of the boxes " +
         Hex(boxes) + ", of the tab control " + Hex(controls) + ", of the dialog page " + Hex(system) + ")");
  }
}

// The program's own bitness as Windows reports it to a 64-bit process: a
// 32-bit process runs under WoW64.
void ExpectBits(Session& session, std::wstring_view bits) {
  if (bits != L"32" && bits != L"64") Usage("expect-bits 32|64");
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(session.ProcessHandle(), &wow64)) {
    Fail("IsWow64Process failed (error " + std::to_string(::GetLastError()) + ")");
  }
  const std::wstring_view seen = wow64 ? L"32" : L"64";
  if (seen != bits) Fail("the program is a " + Narrow(seen) + "-bit process, expected " + Narrow(bits) + "-bit");
}

void ExpectState(Session& session, const std::string& boxes, const std::string& apply) {
  if (boxes.size() != boxCaptions.size() || boxes.find_first_not_of("01") != std::string::npos) {
    Usage("boxes are seven digits 0/1, box 1 first: " + boxes);
  }
  if (apply != "enabled" && apply != "disabled") Usage("apply is enabled or disabled: " + apply);
  const std::string wanted = "boxes=" + boxes + " apply=" + apply;
  std::string shown;
  if (!WaitFor(stateTimeout, [&] { return (shown = session.State()) == wanted; })) {
    session.FailOnBox("while expecting " + wanted);
    Fail("expected " + wanted + ", the window shows " + shown);
  }
}

void ExpectFocus(Session& session, std::wstring_view caption) {
  std::wstring shown;
  if (!WaitFor(stateTimeout, [&] {
        const HWND focus = session.Focus();
        shown = focus == nullptr ? L"(nothing)" : TextOf(focus);
        return shown == caption;
      })) {
    Fail("expected the focus on " + Quoted(caption) + ", it is on " + Quoted(shown));
  }
}

// One Default, one Apply and its box: every step is checked, so a cycle that
// goes wrong stops the run where it went wrong.
void Cycles(Session& session, unsigned count) {
  const HWND apply = session.NamedButton(L"apply");
  const HWND defaults = session.NamedButton(L"default");
  for (unsigned i = 1; i <= count; ++i) {
    try {
      Click(session, defaults);
      if (!::IsWindowEnabled(apply)) Fail("Default left Apply disabled");
      PostClick(apply);
      ExpectBox(session, doneText, false);
      if (!WaitFor(stateTimeout, [&] { return !::IsWindowEnabled(apply); })) Fail("Apply stayed enabled");
    } catch (const Failure& failure) {
      Fail("cycle " + std::to_string(i) + ": " + failure.why);
    }
  }
}

// ---- resource counts ----

std::string Figure(std::optional<unsigned long long> value) {
  return value ? std::to_string(*value) : std::string("unavailable");
}

template <typename Fn>
Fn NtdllProc(const char* name) noexcept {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

// The process's handles as the system's handle table lists them; a second
// opinion where GetProcessHandleCount is not implemented. The entry is laid
// out as Wine fills it (a 32-bit owner id first).
std::optional<unsigned long long> HandlesInSystemTable(DWORD process) {
  struct Entry {
    ULONG owner;
    UCHAR objectType;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  const auto query = NtdllProc<QueryFn>("NtQuerySystemInformation");
  if (query == nullptr) return std::nullopt;
  constexpr ULONG systemHandleInformation = 16;
  std::vector<unsigned char> buffer(1 << 16);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(systemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      ULONG count = 0;
      std::memcpy(&count, buffer.data(), sizeof count);
      const std::size_t first = sizeof(void*);  // the count is padded to pointer alignment
      unsigned long long owned = 0;
      for (ULONG i = 0; i < count; ++i) {
        Entry entry{};
        const std::size_t at = first + i * sizeof(Entry);
        if (at + sizeof entry > buffer.size()) break;
        std::memcpy(&entry, buffer.data() + at, sizeof entry);
        if (entry.owner == process) ++owned;
      }
      return owned;
    }
    constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004L);
    if (status != infoLengthMismatch) return std::nullopt;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  return std::nullopt;
}

// GetGuiResources is a stub in Wine, but Wine keeps each process's GDI
// handle table where Windows did, at PEB->GdiSharedHandleTable, one 24-byte
// entry per handle with a non-zero type while the object lives. Reading it
// from outside counts the program's GDI objects, stock objects included.
std::optional<unsigned long long> GdiObjectsInHandleTable(HANDLE process) {
  struct BasicInformation {
    LONG exitStatus;
    PVOID peb;
    ULONG_PTR affinity;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentProcessId;
  };
  struct Entry {
    std::uint64_t object;
    std::uint32_t owner;
    std::uint16_t unique;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint64_t userPointer;
  };
  static_assert(sizeof(Entry) == 24);
  constexpr std::size_t tableEntries = 0x10000;
  constexpr std::size_t tableOffsetInPeb = sizeof(void*) == 8 ? 0xF8 : 0x94;

  using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = NtdllProc<QueryFn>("NtQueryInformationProcess");
  BasicInformation basic{};
  if (query == nullptr || query(process, 0, &basic, sizeof basic, nullptr) != 0 || basic.peb == nullptr) {
    return std::nullopt;
  }
  std::uintptr_t table = 0;
  const auto* tableField = static_cast<const unsigned char*>(basic.peb) + tableOffsetInPeb;
  if (!::ReadProcessMemory(process, tableField, &table, sizeof table, nullptr) || table == 0) return std::nullopt;
  std::vector<Entry> entries(tableEntries);
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(table), entries.data(),
                           entries.size() * sizeof(Entry), nullptr)) {
    return std::nullopt;
  }
  return static_cast<unsigned long long>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.type != 0; }));
}

struct Counts {
  std::optional<unsigned long long> handles, tableHandles, gdi, gdiTable, user, workingSetKib;
  unsigned long long windows = 0;
};

Counts Count(Session& session) {
  const HANDLE process = session.ProcessHandle();
  Counts counts;
  // Zero is never a true answer for a running GUI program: it is what an
  // unimplemented count returns.
  if (DWORD n = 0; ::GetProcessHandleCount(process, &n) && n != 0) counts.handles = n;
  if (const DWORD n = ::GetGuiResources(process, GR_GDIOBJECTS); n != 0) counts.gdi = n;
  if (const DWORD n = ::GetGuiResources(process, GR_USEROBJECTS); n != 0) counts.user = n;
  counts.tableHandles = HandlesInSystemTable(session.Process());
  counts.gdiTable = GdiObjectsInHandleTable(process);
  for (const HWND top : ProcessWindows(session.Process())) counts.windows += 1 + Descendants(top).size();
  if (PROCESS_MEMORY_COUNTERS memory{}; ::GetProcessMemoryInfo(process, &memory, sizeof memory)) {
    counts.workingSetKib = memory.WorkingSetSize / 1024;
  }
  return counts;
}

std::optional<unsigned long long> Least(std::optional<unsigned long long> a, std::optional<unsigned long long> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Taken once the program is idle, as the least of a few samples: a repaint
// still under way holds a DC and brushes for a moment, and a count taken
// then would look like growth. Anything leaked stays in every sample.
void Census(Session& session) {
  session.Settle();
  Counts least = Count(session);
  for (int sample = 1; sample < 5; ++sample) {
    ::Sleep(50);
    const Counts counts = Count(session);
    least.handles = Least(least.handles, counts.handles);
    least.tableHandles = Least(least.tableHandles, counts.tableHandles);
    least.gdi = Least(least.gdi, counts.gdi);
    least.gdiTable = Least(least.gdiTable, counts.gdiTable);
    least.user = Least(least.user, counts.user);
    least.windows = std::min(least.windows, counts.windows);
  }
  Print("handles=" + Figure(least.handles) + " table_handles=" + Figure(least.tableHandles) +
        " gdi=" + Figure(least.gdi) + " gdi_table=" + Figure(least.gdiTable) + " user=" + Figure(least.user) +
        " windows=" + std::to_string(least.windows) + " working_set_kib=" + Figure(least.workingSetKib));
}

// ---- registry helpers ----

// What a script branches on, besides 0 for success: a failure, a usage
// error, and "absent", which is the registry's own ERROR_FILE_NOT_FOUND for
// the key or the value.
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitAbsent = 3;

struct Root {
  HKEY key;
  std::string name;
};

Root ParseRoot(std::wstring_view name) {
  if (name == L"HKLM") return {HKEY_LOCAL_MACHINE, "HKLM"};
  if (name == L"HKCU") return {HKEY_CURRENT_USER, "HKCU"};
  Usage("a root is HKLM or HKCU, not " + Narrow(name));
}

[[noreturn]] void FailCall(const std::string& what, const Root& root, LSTATUS status) {
  Fail("cannot " + what + " under " + root.name + " (error " + std::to_string(status) + ")");
}

UniqueHkey OpenPolicyKey(const Root& root, REGSAM access) {
  UniqueHkey key;
  const LSTATUS status =
      ::RegCreateKeyExW(root.key, policyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) FailCall("open the policy key", root, status);
  return key;
}

// For reading: a key that is not there stays not there.
std::optional<UniqueHkey> OpenExistingPolicyKey(const Root& root, REGSAM access) {
  UniqueHkey key;
  const LSTATUS status = ::RegOpenKeyExW(root.key, policyKey, 0, access, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) FailCall("open the policy key", root, status);
  return key;
}

std::wstring KeyDacl(const Root& root) {
  const UniqueHkey key = OpenPolicyKey(root, READ_CONTROL);
  DWORD size = 0;
  ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<unsigned char> descriptor(std::max<DWORD>(size, 1));
  const LSTATUS status = ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.data(), &size);
  if (status != ERROR_SUCCESS) FailCall("read the key's permissions", root, status);
  UniqueLocalText text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
    Fail("cannot write the permissions as SDDL (error " + std::to_string(::GetLastError()) + ")");
  }
  return text.get();
}

// Wine enforces a key's DACL but its reg.exe cannot set one.
void SetKeyDacl(const Root& root, const std::wstring& sddl) {
  UniqueLocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                              nullptr)) {
    Usage("not a security descriptor: " + Narrow(sddl));
  }
  const UniqueHkey key = OpenPolicyKey(root, WRITE_DAC | READ_CONTROL);
  const LSTATUS status = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.get());
  if (status != ERROR_SUCCESS) FailCall("set the key's permissions", root, status);
}

struct TypeName {
  DWORD type;
  const wchar_t* name;
};
constexpr std::array<TypeName, 9> typeNames{{{REG_NONE, L"REG_NONE"},
                                             {REG_SZ, L"REG_SZ"},
                                             {REG_EXPAND_SZ, L"REG_EXPAND_SZ"},
                                             {REG_BINARY, L"REG_BINARY"},
                                             {REG_DWORD, L"REG_DWORD"},
                                             {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN"},
                                             {REG_LINK, L"REG_LINK"},
                                             {REG_MULTI_SZ, L"REG_MULTI_SZ"},
                                             {REG_QWORD, L"REG_QWORD"}}};

DWORD TypeFromName(std::wstring_view name) {
  for (const TypeName& t : typeNames) {
    if (name == t.name) return t.type;
  }
  Usage("unknown registry type " + Narrow(name));
}

std::string NameOfType(DWORD type) {
  for (const TypeName& t : typeNames) {
    if (type == t.type) return Narrow(t.name);
  }
  return "type" + std::to_string(type);
}

std::vector<BYTE> ParseHex(std::wstring_view hex) {
  if (hex.size() % 2 != 0) Usage("hex data needs two digits per byte");
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::wstring pair(hex.substr(i, 2));
    if (pair.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) Usage("not hex: " + Narrow(hex));
    bytes.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

// A stored value as a script writes it: "absent" or a number, decimal or 0x hex.
std::optional<DWORD> ParseValue(const std::wstring& text) {
  if (text == L"absent") return std::nullopt;
  std::size_t used = 0;
  unsigned long long number = 0;
  try {
    number = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || number > 0xFFFFFFFFULL) {
    Usage("a stored value is \"absent\" or a 32-bit number, not " + Narrow(text));
  }
  return static_cast<DWORD>(number);
}

// reg.exe cannot store a REG_DWORD of the wrong length, and Wine's cannot
// store a REG_QWORD at all.
void SetRaw(const Root& root, DWORD type, const std::vector<BYTE>& data) {
  const UniqueHkey key = OpenPolicyKey(root, KEY_SET_VALUE);
  const LSTATUS status = ::RegSetValueExW(key.get(), policyValue, 0, type, data.empty() ? nullptr : data.data(),
                                          static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) FailCall("store the value", root, status);
}

// A REG_DWORD, or no value at all; a value already missing (or its key) is
// what was asked for.
void Store(const Root& root, std::optional<DWORD> value) {
  if (value) {
    std::vector<BYTE> bytes(sizeof(DWORD));
    std::memcpy(bytes.data(), &*value, sizeof(DWORD));
    SetRaw(root, REG_DWORD, bytes);
    return;
  }
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_SET_VALUE);
  if (!key) return;
  const LSTATUS status = ::RegDeleteValueW(key->get(), policyValue);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) FailCall("delete the value", root, status);
}

void DeleteKey(const Root& root) {
  const LSTATUS status = ::RegDeleteTreeW(root.key, policyKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) FailCall("delete the policy key", root, status);
}

struct StoredValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Read only: neither the key nor the value is created.
std::optional<StoredValue> ReadValue(const Root& root) {
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  StoredValue value;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key->get(), policyValue, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) FailCall("query the value", root, status);
  value.data.resize(size);
  status = ::RegQueryValueExW(key->get(), policyValue, nullptr, &value.type,
                              value.data.empty() ? nullptr : value.data.data(), &size);
  if (status != ERROR_SUCCESS) FailCall("read the value", root, status);
  value.data.resize(size);
  return value;
}

// The type and size of the stored value: what decides which error the
// program must show for it.
std::string TypeAndSize(const StoredValue& value) {
  return "type=" + NameOfType(value.type) + " size=" + std::to_string(value.data.size());
}

std::string DwordText(DWORD value) {
  char text[24];
  std::snprintf(text, sizeof text, "REG_DWORD 0x%lx", static_cast<unsigned long>(value));
  return text;
}

// "REG_DWORD 0x95" for a well-formed value; type and size for anything else.
std::string DescribeStored(const std::optional<StoredValue>& value) {
  if (!value) return "absent";
  if (value->type == REG_DWORD && value->data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, value->data.data(), sizeof number);
    return DwordText(number);
  }
  return TypeAndSize(*value);
}

// Every root named is read, and every mismatch is told, not just the first.
void ExpectStored(const std::vector<std::pair<Root, std::optional<DWORD>>>& expected) {
  std::string wrong;
  for (const auto& [root, want] : expected) {
    const std::string held = DescribeStored(ReadValue(root));
    const std::string wanted = want ? DwordText(*want) : "absent";
    if (held == wanted) continue;
    wrong += (wrong.empty() ? "" : "; ") + root.name + " holds " + (held == "absent" ? "no value" : held) +
             ", expected " + (want ? wanted : "no value");
  }
  if (!wrong.empty()) Fail(wrong);
}

// ---- timing ----

struct WindowTiming {
  double windowMs = 0;
  std::optional<unsigned long long> peakKib;
};

// The system clock in nanoseconds since 1970, the clock of `date +%s%N`:
// Wine takes both from the same Unix clock.
long long UnixNanoseconds() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  constexpr long long epochIn100ns = 116444736000000000LL;  // 1601 to 1970
  const long long ticks = (static_cast<long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - epochIn100ns) * 100;
}

// The time from a program's start to its first visible top-level window.
// The program is started by the scripts' one launch function, which can
// start the PE32 under qemu where CreateProcess could not; so the driver
// starts first, says it is watching by creating READY-FILE, and the script
// then writes the start time into START-FILE and starts the program. The
// clock runs from that moment, qemu's and Wine's start-up included, until
// the window is visible; then the peak working set is read and the window
// closed through its close box.
WindowTiming TimeWindow(const std::wstring& readyFile, const std::wstring& startFile, const std::wstring& image,
                        milliseconds settle) {
  if (!UniqueHandle(::CreateFileW(readyFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr))) {
    Fail("cannot create " + Narrow(readyFile) + " (error " + std::to_string(::GetLastError()) + ")");
  }
  HWND window = nullptr;
  DWORD process = 0;
  const bool shown = WaitFor(windowTimeout, [&] {
    for (const DWORD candidate : ProcessesNamed(image)) {
      for (const HWND top : ProcessWindows(candidate)) {
        if (::IsWindowVisible(top) && ::GetWindow(top, GW_OWNER) == nullptr) {
          window = top;
          process = candidate;
          return true;
        }
      }
    }
    return false;
  });
  const long long visible = UnixNanoseconds();
  if (!shown) Fail(Narrow(image) + " showed no window within " + std::to_string(windowTimeout.count()) + " ms");
  const UniqueHandle handle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process));
  if (!handle)
    Fail("cannot open process " + std::to_string(process) + " (error " + std::to_string(::GetLastError()) + ")");

  long long started = 0;
  const UniqueHandle file(
      ::CreateFileW(startFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  char text[32]{};
  DWORD read = 0;
  if (!file || file.get() == INVALID_HANDLE_VALUE || !::ReadFile(file.get(), text, sizeof text - 1, &read, nullptr) ||
      std::sscanf(text, "%lld", &started) != 1) {
    Fail("no start time in " + Narrow(startFile));
  }
  WindowTiming timing;
  timing.windowMs = static_cast<double>(visible - started) / 1e6;
  ::Sleep(static_cast<DWORD>(settle.count()));  // lets it paint, which is part of its peak
  if (PROCESS_MEMORY_COUNTERS counters{}; ::GetProcessMemoryInfo(handle.get(), &counters, sizeof counters)) {
    if (counters.PeakWorkingSetSize != 0) timing.peakKib = counters.PeakWorkingSetSize / 1024;
  }
  ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  if (::WaitForSingleObject(handle.get(), static_cast<DWORD>(exitTimeout.count())) != WAIT_OBJECT_0) {
    Fail(Narrow(image) + " did not end after its close box");
  }
  return timing;
}

// ---- what a program is doing ----

// For a failure's report: every process of that image name, and each of its
// top-level windows, shown or hidden, with caption and class; a message box
// also with its text. Nothing is waited for: it is what the screen shows now.

std::string DescribeWindow(HWND window) {
  std::string line = std::string(::IsWindowVisible(window) ? "visible" : "hidden") + " " + Quoted(TextOf(window)) +
                     " class " + Quoted(ClassOf(window));
  if (ClassOf(window) == messageBoxClass) line += " text " + Quoted(ReadBox(window).text);
  if (const HWND owner = ::GetWindow(window, GW_OWNER); owner != nullptr) {
    line += " owned by " + Quoted(TextOf(owner));
  }
  return line;
}

void DescribeProcesses(const std::vector<std::wstring>& images) {
  for (const std::wstring& image : images) {
    const std::vector<DWORD> processes = ProcessesNamed(image);
    if (processes.empty()) Print("no Windows process " + Narrow(image));
    for (const DWORD process : processes) {
      const std::vector<HWND> windows = ProcessWindows(process);
      Print("Windows process " + Narrow(image) + " " + std::to_string(process) + ": " + std::to_string(windows.size()) +
            " top-level window" + (windows.size() == 1 ? "" : "s"));
      for (const HWND window : windows) Print("  " + DescribeWindow(window));
    }
  }
}

// ---- commands ----

using Args = std::vector<std::wstring>;

void Need(const Args& args, std::size_t count, const char* usage) {
  if (args.size() < count + 1) Usage(std::string("usage: ") + usage);
}

unsigned ParseCount(const std::wstring& text) {
  try {
    return static_cast<unsigned>(std::stoul(text));
  } catch (const std::exception&) {
    Usage("not a number: " + Narrow(text));
  }
}

// 0, or the exit code that ends the chain here (a key or value absent).
int Run(Session& session, const Args& args) {
  const std::wstring& command = args.front();
  if (command == L"wait-window") {
    session.MainWindow(true, ParseTimeout(args, 1, windowTimeout));
  } else if (command == L"state") {
    Print(session.State());
  } else if (command == L"expect-state") {
    Need(args, 2, "expect-state BOXES enabled|disabled");
    ExpectState(session, Narrow(args[1]), Narrow(args[2]));
  } else if (command == L"click") {
    Need(args, 1, "click apply|default|close");
    Click(session, session.NamedButton(args[1]));
  } else if (command == L"click-box") {
    Need(args, 1, "click-box 1..7");
    Click(session, session.Box(ParseCount(args[1])));
  } else if (command == L"post-click") {
    Need(args, 1, "post-click apply|default|close");
    PostClick(session.NamedButton(args[1]));
  } else if (command == L"key") {
    Need(args, 1, "key tab|space|enter|escape");
    PressKey(session, args[1]);
  } else if (command == L"expect-focus") {
    Need(args, 1, "expect-focus box:N|apply|default|close");
    const std::wstring& name = args[1];
    ExpectFocus(session, name.rfind(L"box:", 0) == 0 ? session.BoxCaption(ParseCount(name.substr(4)))
                                                     : TextNamed(buttonNames, name, "button"));
  } else if (command == L"expect-box") {
    Need(args, 1, "expect-box applied|cant-write|invalid-type|failed-get [error-icon|no-icon]");
    std::optional<bool> icon;
    if (args.size() > 2) {
      if (args[2] != L"error-icon" && args[2] != L"no-icon") Usage("the icon is error-icon or no-icon");
      icon = args[2] == L"error-icon";
    }
    ExpectBox(session, TextNamed(boxTexts, args[1], "message"), icon);
  } else if (command == L"expect-no-box") {
    ExpectNoBox(session);
  } else if (command == L"close") {
    Close(session, ParseTimeout(args, 1, exitTimeout));
  } else if (command == L"wait-exit") {
    WaitExit(session, ParseTimeout(args, 1, exitTimeout));
  } else if (command == L"paint") {
    Paint(session);
  } else if (command == L"expect-common-controls-6") {
    ExpectCommonControls6(session);
  } else if (command == L"expect-bits") {
    Need(args, 1, "expect-bits 32|64");
    ExpectBits(session, args[1]);
  } else if (command == L"cycles") {
    Need(args, 1, "cycles COUNT");
    Cycles(session, ParseCount(args[1]));
  } else if (command == L"census") {
    Census(session);
  } else if (command == L"deny") {
    Need(args, 1, "deny HKLM|HKCU");
    SetKeyDacl(ParseRoot(args[1]), readOnlyDacl);
  } else if (command == L"permit") {
    Need(args, 1, "permit HKLM|HKCU [SDDL]");
    SetKeyDacl(ParseRoot(args[1]), args.size() > 2 ? args[2] : std::wstring(fullAccessDacl));
  } else if (command == L"dacl") {
    Need(args, 1, "dacl HKLM|HKCU");
    Print(Narrow(KeyDacl(ParseRoot(args[1]))));
  } else if (command == L"store") {
    Need(args, 2, "store HKLM|HKCU absent|NUMBER");
    Store(ParseRoot(args[1]), ParseValue(args[2]));
  } else if (command == L"delete-key") {
    Need(args, 1, "delete-key HKLM|HKCU");
    DeleteKey(ParseRoot(args[1]));
  } else if (command == L"key-exists") {
    Need(args, 1, "key-exists HKLM|HKCU");
    if (!OpenExistingPolicyKey(ParseRoot(args[1]), KEY_QUERY_VALUE)) return exitAbsent;
  } else if (command == L"query") {
    Need(args, 1, "query HKLM|HKCU");
    const std::optional<StoredValue> value = ReadValue(ParseRoot(args[1]));
    Print(DescribeStored(value));
    if (!value) return exitAbsent;
  } else if (command == L"expect-stored") {
    Need(args, 2, "expect-stored HKLM|HKCU absent|NUMBER [HKLM|HKCU absent|NUMBER]...");
    if (args.size() % 2 == 0) Usage("expect-stored takes pairs of a root and a value");
    std::vector<std::pair<Root, std::optional<DWORD>>> expected;
    for (std::size_t i = 1; i < args.size(); i += 2) expected.emplace_back(ParseRoot(args[i]), ParseValue(args[i + 1]));
    ExpectStored(expected);
  } else if (command == L"set-raw") {
    Need(args, 2, "set-raw HKLM|HKCU TYPE [HEX]");
    SetRaw(ParseRoot(args[1]), TypeFromName(args[2]), ParseHex(args.size() > 3 ? args[3] : L""));
  } else if (command == L"expect-value") {
    Need(args, 3, "expect-value HKLM|HKCU TYPE SIZE");
    const std::string wanted = "type=" + Narrow(args[2]) + " size=" + Narrow(args[3]);
    const std::optional<StoredValue> value = ReadValue(ParseRoot(args[1]));
    if (const std::string stored = value ? TypeAndSize(*value) : "absent"; stored != wanted) {
      Fail("the value is " + stored + ", not " + wanted);
    }
  } else if (command == L"policy-path") {
    Need(args, 1, "policy-path HKLM|HKCU");
    Print(ParseRoot(args[1]).name + "\\" + Narrow(policyKey));
    Print(Narrow(policyValue));
  } else if (command == L"processes") {
    Need(args, 1, "processes IMAGE...");
    DescribeProcesses(Args(args.begin() + 1, args.end()));
  } else if (command == L"time-window") {
    Need(args, 3, "time-window READY-FILE START-FILE IMAGE [SETTLE-MS]");
    const WindowTiming timing = TimeWindow(args[1], args[2], args[3], ParseTimeout(args, 4, milliseconds{250}));
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", timing.windowMs);
    Print(std::string("window_ms=") + ms + " peak_kib=" + Figure(timing.peakKib));
  } else {
    Usage("unknown command " + Narrow(command));
  }
  return 0;
}

std::vector<Args> SplitCommands(int argc, wchar_t** argv) {
  std::vector<Args> commands(1);
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"+") {
      commands.emplace_back();
    } else {
      commands.back().emplace_back(argv[i]);
    }
  }
  for (const Args& command : commands) {
    if (command.empty()) Usage("an empty command (nothing before or after \"+\")");
  }
  return commands;
}

constexpr char usageText[] =
    "usage: sorvane_driver COMMAND [ARGS] [+ COMMAND [ARGS]]...\n"
    "  the window:  wait-window [MS] | state | expect-state BOXES enabled|disabled\n"
    "               click CAPTION | click-box N | post-click CAPTION | key tab|space|enter|escape\n"
    "               expect-focus CAPTION | expect-box TEXT [error-icon|no-icon] | expect-no-box\n"
    "               paint | close [MS] | wait-exit [MS] | cycles N | census\n"
    "               expect-common-controls-6 | expect-bits 32|64\n"
    "  names:       buttons apply, default, close; boxes box:1..box:7 (expect-focus) or 1..7 (click-box);\n"
    "               texts applied, cant-write, invalid-type, failed-get\n"
    "  the policy key (HKLM|HKCU): store ROOT absent|NUMBER | delete-key ROOT | key-exists ROOT | query ROOT\n"
    "               expect-stored ROOT absent|NUMBER [ROOT absent|NUMBER]... | expect-value ROOT TYPE SIZE\n"
    "               set-raw ROOT TYPE [HEX] | deny ROOT | permit ROOT [SDDL] | dacl ROOT\n"
    "               policy-path ROOT   (the key's path and the value's name, for another reader)\n"
    "  timing:      time-window READY-FILE START-FILE IMAGE [SETTLE-MS]\n"
    "  a report:    processes IMAGE...   (each process of that name, its windows, captions and classes)\n";

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::size_t step = 0;
  std::vector<Args> commands;
  try {
    if (argc < 2) Usage("no command");
    commands = SplitCommands(argc, argv);
    Session session;
    for (; step < commands.size(); ++step) {
      if (const int code = Run(session, commands[step]); code != 0) return code;
    }
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "sorvane_driver: %s: %s\n", Narrow(commands[step].front()).c_str(), failure.why.c_str());
    return exitFailed;
  } catch (const UsageError& error) {
    // The reason last, where a script looks for it.
    std::fprintf(stderr, "%ssorvane_driver: %s\n", usageText, error.why.c_str());
    return exitUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sorvane_driver: %s\n", error.what());
    return exitFailed;
  }
}
