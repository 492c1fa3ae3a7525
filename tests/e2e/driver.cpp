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
namespace platform = sorvane::platform;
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
// A FindFirstFileW search, closed on every path; its failure value is
// INVALID_HANDLE_VALUE, which no template argument can name.
class UniqueSearch {
 public:
  UniqueSearch(const std::wstring& pattern, WIN32_FIND_DATAW& found) noexcept
      : handle_(::FindFirstFileW(pattern.c_str(), &found)) {}
  UniqueSearch(const UniqueSearch&) = delete;
  UniqueSearch& operator=(const UniqueSearch&) = delete;
  ~UniqueSearch() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// The lines of a text, each without its line end (LF or CRLF).
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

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

  // The process a runner started itself: watched from its start, so that an
  // end before its window shows is seen at once.
  void Started(DWORD id, HANDLE process) {
    programId_ = id;
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      program_.reset(copy);
    }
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
  // Windows 8 and later; Windows 7 has the plain clock only.
  using PreciseFn = void(WINAPI*)(FILETIME*);
  static const auto precise = reinterpret_cast<PreciseFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  if (precise != nullptr) {
    precise(&now);
  } else {
    ::GetSystemTimeAsFileTime(&now);
  }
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

std::vector<BYTE> ParseData(std::wstring_view data);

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
    Need(args, 2, "set-raw HKLM|HKCU TYPE [hex:BYTES|sz:TEXT|multi:TEXT]");
    SetRaw(ParseRoot(args[1]), TypeFromName(args[2]), ParseData(args.size() > 3 ? args[3] : L"hex:"));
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

// ---- data of any type, as the scenario file writes it ----

// UTF-16 code units of TEXT, little-endian, as the registry stores strings.
std::vector<BYTE> Utf16Bytes(std::wstring_view text) {
  std::vector<BYTE> bytes;
  for (const wchar_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
  }
  return bytes;
}

// hex:BYTES; sz:TEXT, a string with its terminating null; multi:TEXT, a
// list of that one string and the list's own null (multi: alone is the
// list's null alone).
std::vector<BYTE> ParseData(std::wstring_view data) {
  const auto tail = [&](std::wstring_view prefix) { return data.substr(prefix.size()); };
  if (data.rfind(L"hex:", 0) == 0) return ParseHex(tail(L"hex:"));
  std::vector<BYTE> bytes;
  if (data.rfind(L"sz:", 0) == 0) {
    bytes = Utf16Bytes(tail(L"sz:"));
    bytes.insert(bytes.end(), 2, 0);
  } else if (data.rfind(L"multi:", 0) == 0) {
    const std::wstring_view text = tail(L"multi:");
    bytes = Utf16Bytes(text);
    bytes.insert(bytes.end(), text.empty() ? 2 : 4, 0);
  } else {
    Usage("data is hex:BYTES, sz:TEXT or multi:TEXT, not " + Narrow(data));
  }
  return bytes;
}

// ---- files ----

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  const UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file || file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// Written whole and flushed to the disk before this returns: the saved
// policy must survive the machine going down right after.
void WriteWholeFile(const std::wstring& path, const std::string& text) {
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file || file.get() == INVALID_HANDLE_VALUE) {
    Fail("cannot write " + Narrow(path) + " (error " + std::to_string(::GetLastError()) + ")");
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    Fail("cannot write " + Narrow(path) + " (error " + std::to_string(::GetLastError()) + ")");
  }
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH * 2]{};
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
  return length == 0 || length >= MAX_PATH * 2 ? path : std::wstring(full);
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.emplace_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// ---- the scenario file ----

struct Step {
  Args args;
  int line = 0;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

struct Template {
  std::vector<std::string> params;
  std::vector<std::pair<int, std::string>> lines;
};

[[noreturn]] void FileError(const std::wstring& file, int line, const std::string& why) {
  Usage(Narrow(file) + ":" + std::to_string(line) + ": " + why);
}

// One line of steps: driver commands joined by "+".
void AddSteps(Scenario& scenario, const std::string& text, int line, const std::wstring& file) {
  Args command;
  const auto flush = [&] {
    if (command.empty()) FileError(file, line, "an empty step (nothing before or after \"+\")");
    scenario.steps.push_back({std::move(command), line});
    command.clear();
  };
  for (const std::string& word : Words(text)) {
    if (word == "+") {
      flush();
    } else {
      command.push_back(Widen(word));
    }
  }
  flush();
}

std::string Fill(std::string text, const std::vector<std::string>& params, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string hole = "{" + params[i] + "}";
    for (std::size_t at = text.find(hole); at != std::string::npos; at = text.find(hole, at + values[i].size())) {
      text.replace(at, hole.size(), values[i]);
    }
  }
  return text;
}

// The file's format is described at its top (tests/e2e/scenarios.txt).
std::vector<Scenario> ReadScenarios(const std::wstring& file) {
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text)
    Usage("cannot read the scenario file " + Narrow(file) + " (error " + std::to_string(::GetLastError()) + ")");
  std::vector<Scenario> scenarios;
  std::vector<std::pair<std::string, Template>> templates;
  enum class Block { none, scenario, templateSteps, rows } block = Block::none;
  const Template* rowsOf = nullptr;
  std::string pattern;
  int number = 0;
  for (const std::string& line : LinesOf(*text)) {
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::vector<std::string> words = Words(line);
    if (first > 0) {
      switch (block) {
        case Block::none:
          FileError(file, number, "an indented line outside a scenario, template or rows");
        case Block::scenario:
          AddSteps(scenarios.back(), line, number, file);
          break;
        case Block::templateSteps:
          templates.back().second.lines.emplace_back(number, line);
          break;
        case Block::rows: {
          const std::vector<std::string>& params = rowsOf->params;
          if (words.size() < params.size()) {
            FileError(file, number,
                      "a row of " + std::to_string(words.size()) + " values for " + std::to_string(params.size()) +
                          " parameters");
          }
          std::vector<std::string> values(words.begin(), words.begin() + static_cast<long>(params.size()));
          if (!params.empty()) {  // the last parameter takes the rest of the row
            std::size_t from = first;
            for (std::size_t i = 0; i + 1 < params.size(); ++i) {
              from = line.find_first_not_of(" \t", line.find_first_of(" \t", from));
            }
            values.back() = line.substr(from);
            while (!values.back().empty() && (values.back().back() == ' ' || values.back().back() == '\t')) {
              values.back().pop_back();
            }
          }
          Scenario scenario{Fill(pattern, params, values), {}};
          for (const auto& [templateLine, steps] : rowsOf->lines) {
            AddSteps(scenario, Fill(steps, params, values), templateLine, file);
          }
          scenarios.push_back(std::move(scenario));
          break;
        }
      }
      continue;
    }
    if (words[0] == "scenario" && words.size() == 2) {
      scenarios.push_back({words[1], {}});
      block = Block::scenario;
    } else if (words[0] == "template" && words.size() >= 2) {
      templates.emplace_back(words[1], Template{{words.begin() + 2, words.end()}, {}});
      block = Block::templateSteps;
    } else if (words[0] == "rows" && words.size() == 3) {
      const auto found =
          std::find_if(templates.begin(), templates.end(), [&](const auto& t) { return t.first == words[1]; });
      if (found == templates.end()) FileError(file, number, "no template " + words[1] + " above");
      rowsOf = &found->second;
      pattern = words[2];
      block = Block::rows;
    } else {
      FileError(file, number, "expected `scenario NAME`, `template NAME PARAM...` or `rows TEMPLATE PATTERN`");
    }
  }
  std::vector<std::string> names;
  for (const Scenario& scenario : scenarios) {
    if (scenario.steps.empty()) Usage(Narrow(file) + ": the scenario " + scenario.name + " has no steps");
    if (std::find(names.begin(), names.end(), scenario.name) != names.end()) {
      Usage(Narrow(file) + ": two scenarios named " + scenario.name);
    }
    for (const Step& step : scenario.steps) {
      for (const std::wstring& word : step.args) {
        if (word.find(L'{') != std::wstring::npos) {
          FileError(file, step.line, "an unfilled hole " + Narrow(word) + " in " + scenario.name);
        }
      }
    }
    names.push_back(scenario.name);
  }
  return scenarios;
}

// ---- the program under test, started by the runner ----

// The machine a PE file is built for, from its headers: 32 or 64, or 0 when
// the file is no PE image.
int ImageBits(const std::wstring& path) {
  const std::optional<std::string> data = ReadWholeFile(path);
  if (!data || data->size() < 0x40) return 0;
  std::uint32_t peAt = 0;
  std::memcpy(&peAt, data->data() + 0x3C, sizeof peAt);
  if (data->compare(0, 2, "MZ") != 0 || peAt + 6 > data->size() ||
      data->compare(peAt, 4, std::string("PE\0\0", 4)) != 0) {
    return 0;
  }
  std::uint16_t machine = 0;
  std::memcpy(&machine, data->data() + peAt + 4, sizeof machine);
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
      return 32;
    case IMAGE_FILE_MACHINE_AMD64:
    case 0xAA64:  // ARM64
      return 64;
    default:
      return 0;
  }
}

// The comctl32 that the program mapped comes from the side-by-side store of
// its own architecture (winsxs), the common controls 6 the manifest asks
// for, never system32's version 5.
void ExpectComctl32FromWinsxs(Session& session, int bits) {
  const HANDLE process = session.ProcessHandle();
  std::vector<HMODULE> modules(512);
  DWORD needed = 0;
  if (!::EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                              LIST_MODULES_ALL)) {
    Fail("cannot list the program's modules (error " + std::to_string(::GetLastError()) + ")");
  }
  modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
  const std::wstring wanted = std::wstring(L"\\winsxs\\") + (bits == 32 ? L"x86" : L"amd64") +
                              L"_microsoft.windows.common-controls_6595b64144ccf1df_6.";
  std::string seen;
  for (const HMODULE module : modules) {
    wchar_t path[MAX_PATH * 2]{};
    if (::GetModuleFileNameExW(process, module, path, MAX_PATH * 2) == 0) continue;
    std::wstring lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return ::towlower(c); });
    if (lower.size() < 13 || lower.compare(lower.size() - 13, 13, L"\\comctl32.dll") != 0) continue;
    if (lower.find(wanted) != std::wstring::npos) return;
    seen += (seen.empty() ? "" : ", ") + Narrow(path);
  }
  Fail("the program mapped " + (seen.empty() ? std::string("no comctl32.dll") : seen) +
       ", not the common controls 6 from " + Narrow(wanted) + "...");
}

// The system's own reg.exe, by its full path: an elevated runner starts
// nothing that a folder on the way could have planted.
std::wstring SystemProgram(const wchar_t* name) {
  wchar_t folder[MAX_PATH]{};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) Fail("no system folder (error " + std::to_string(::GetLastError()) + ")");
  return std::wstring(folder) + L"\\" + name;
}

struct Captured {
  DWORD exitCode = 0;
  std::string output;
};

// Runs COMMAND-LINE with its output (both streams) into a pipe, read to the
// end, within TIMEOUT.
Captured RunCaptured(const std::wstring& program, std::wstring commandLine, milliseconds timeout) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    Fail("cannot make a pipe (error " + std::to_string(::GetLastError()) + ")");
  UniqueHandle reader(readEnd);
  UniqueHandle writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started)) {
    Fail("cannot start " + Narrow(program) + " (error " + std::to_string(::GetLastError()) + ")");
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  writer.reset();
  Captured captured;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
    captured.output.append(buffer, read);
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    Fail(Narrow(program) + " did not end within " + std::to_string(timeout.count()) + " ms");
  }
  ::GetExitCodeProcess(process.get(), &captured.exitCode);
  return captured;
}

// The one reader that shares no code with the driver or the program. It is
// only asked for a value that must be there, so any failure of it is a
// failure, whatever it printed.
void ExpectStoredByRegExe(const Root& root, DWORD wanted) {
  const std::wstring reg = SystemProgram(L"reg.exe");
  const std::wstring key = Widen(root.name) + L"\\" + policyKey;
  const Captured result = RunCaptured(reg, L"reg.exe query \"" + key + L"\" /v " + policyValue, milliseconds{30000});
  std::string flat = result.output;
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (result.exitCode != 0) {
    Fail("reg.exe query under " + root.name + " ended with exit code " + ExitText(result.exitCode) + ": " + flat);
  }
  std::string held;
  std::size_t at = 0;
  while (at < result.output.size()) {
    std::size_t end = result.output.find('\n', at);
    if (end == std::string::npos) end = result.output.size();
    const std::vector<std::string> words = Words(result.output.substr(at, end - at));
    at = end + 1;
    if (words.size() >= 3 && words[0] == Narrow(policyValue)) {
      std::string number = words[2];
      if (!number.empty() && number.back() == '\r') number.pop_back();
      held = words[1] + " " + number;
      if (words[1] == "REG_DWORD") {
        try {
          if (std::stoull(number, nullptr, 0) == wanted) return;
        } catch (const std::exception&) {
        }
      }
      break;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "REG_DWORD 0x%lx", static_cast<unsigned long>(wanted));
  Fail("reg.exe reads " + root.name + " as '" + (held.empty() ? "nothing" : held) + "', expected " + text +
       "; it printed: " + flat);
}

// ---- the saved policy ----
// What the kit changes on the machine: the policy key under HKLM and HKCU,
// its values (a scenario may delete the whole key) and its permissions. It
// is saved to a file before anything else, and put back from it.

struct SavedValue {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct SavedKey {
  std::string root;
  bool present = false;
  std::wstring dacl;
  std::vector<SavedValue> values;
};

std::string HexOf(const std::vector<BYTE>& data) {
  std::string hex;
  char pair[3];
  for (const BYTE b : data) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

SavedKey SaveKey(const Root& root) {
  SavedKey saved;
  saved.root = root.name;
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_QUERY_VALUE | READ_CONTROL);
  if (!key) return saved;
  saved.present = true;
  saved.dacl = KeyDacl(root);
  for (DWORD index = 0;; ++index) {
    std::vector<wchar_t> name(16384);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegEnumValueW(key->get(), index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) FailCall("list the policy key's values", root, status);
    SavedValue value{std::wstring(name.data(), nameLength), type, std::vector<BYTE>(size)};
    nameLength = static_cast<DWORD>(name.size());
    status = ::RegEnumValueW(key->get(), index, name.data(), &nameLength, nullptr, &value.type,
                             value.data.empty() ? nullptr : value.data.data(), &size);
    if (status != ERROR_SUCCESS) FailCall("read the policy key's values", root, status);
    value.data.resize(size);
    saved.values.push_back(std::move(value));
  }
  return saved;
}

// One line each: "key ROOT present|absent", "dacl ROOT SDDL",
// "value ROOT TYPE HEX NAME" (the name last: it may hold blanks).
std::string SavedText(const std::vector<SavedKey>& savedKeys) {
  std::string text = "sorvane-kit saved policy 1\n";
  for (const SavedKey& key : savedKeys) {
    text += "key " + key.root + (key.present ? " present\n" : " absent\n");
    if (!key.present) continue;
    text += "dacl " + key.root + " " + Narrow(key.dacl) + "\n";
    for (const SavedValue& value : key.values) {
      text += "value " + key.root + " " + std::to_string(value.type) + " " +
              (value.data.empty() ? "-" : HexOf(value.data)) + " " + Narrow(value.name) + "\n";
    }
  }
  return text;
}

std::vector<SavedKey> ParseSaved(const std::string& text, const std::wstring& file) {
  std::vector<SavedKey> savedKeys;
  std::size_t at = 0;
  int number = 0;
  bool header = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (!header) {
      if (line != "sorvane-kit saved policy 1") FileError(file, number, "not a saved policy of this kit");
      header = true;
    } else if (words[0] == "key" && words.size() == 3) {
      savedKeys.push_back({words[1], words[2] == "present", {}, {}});
    } else if (words[0] == "dacl" && words.size() == 3 && !savedKeys.empty()) {
      savedKeys.back().dacl = Widen(words[2]);
    } else if (words[0] == "value" && words.size() >= 5 && !savedKeys.empty()) {
      std::size_t from = 0;
      for (int i = 0; i < 4; ++i) from = line.find_first_not_of(' ', line.find(' ', from));
      savedKeys.back().values.push_back({Widen(line.substr(from)), static_cast<DWORD>(std::stoul(words[2])),
                                         words[3] == "-" ? std::vector<BYTE>{} : ParseHex(Widen(words[3]))});
    } else {
      FileError(file, number, "unreadable line");
    }
  }
  if (!header) Usage(Narrow(file) + " is empty");
  return savedKeys;
}

// Back as saved: an absent key is deleted; a present one gets its
// permissions back first (a run stopped while a key was read-only leaves it
// so), then every saved value, and loses the policy value if it had none.
void RestoreKey(const SavedKey& saved) {
  const Root root = ParseRoot(Widen(saved.root));
  if (!saved.present) {
    DeleteKey(root);
    return;
  }
  SetKeyDacl(root, saved.dacl);
  const UniqueHkey key = OpenPolicyKey(root, KEY_SET_VALUE);
  bool hadPolicy = false;
  for (const SavedValue& value : saved.values) {
    hadPolicy = hadPolicy || ::CompareStringOrdinal(value.name.c_str(), -1, policyValue, -1, TRUE) == CSTR_EQUAL;
    const LSTATUS status =
        ::RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                         static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) FailCall("put back the value " + Narrow(value.name), root, status);
  }
  if (!hadPolicy) Store(root, std::nullopt);
}

std::vector<SavedKey> SaveBothKeys() { return {SaveKey(ParseRoot(L"HKLM")), SaveKey(ParseRoot(L"HKCU"))}; }

// Puts back and checks: what is there afterwards must read as what was saved.
std::string RestoreAndCheck(const std::vector<SavedKey>& saved) {
  for (const SavedKey& key : saved) RestoreKey(key);
  const std::string now = SavedText(SaveBothKeys());
  const std::string was = SavedText(saved);
  if (now != was) Fail("after putting the policy back, it reads\n" + now + "instead of\n" + was);
  return "the policy keys, their values and permissions are as they were before the run";
}

// ---- running scenarios ----

struct Outcome {
  enum class Kind { passed, failed, skipped };
  explicit Outcome(std::string name_ = {}, Kind kind_ = Kind::passed, std::string why_ = {})
      : name(std::move(name_)), kind(kind_), why(std::move(why_)) {}
  std::string name;
  Kind kind = Kind::passed;
  std::string why;       // a failure's or a skip's reason
  std::string evidence;  // what the program was doing
  double seconds = 0;
};

class Runner {
 public:
  explicit Runner(std::wstring program) : program_(std::move(program)), bits_(ImageBits(program_)) {}

  int ProgramBits() const { return bits_; }

  Outcome Run(const Scenario& scenario) {
    Outcome outcome{scenario.name};
    const auto started = Clock::now();
    Session session;
    const Step* current = nullptr;
    try {
      for (const Step& step : scenario.steps) {
        current = &step;
        RunStep(session, step.args);
      }
    } catch (const Failure& failure) {
      outcome.kind = Outcome::Kind::failed;
      outcome.why = Where(*current) + failure.why;
    } catch (const UsageError& error) {
      outcome.kind = Outcome::Kind::failed;
      outcome.why = Where(*current) + "the step is wrong: " + error.why;
    }
    if (outcome.kind == Outcome::Kind::failed) outcome.evidence = Evidence();
    EndProgram();
    const std::string leftover = RestoreDacls();
    if (!leftover.empty() && outcome.kind != Outcome::Kind::failed) {
      outcome.kind = Outcome::Kind::failed;
      outcome.why = leftover;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return outcome;
  }

  // Also on the way out of a run stopped by Ctrl+C: whatever a scenario had
  // left running ends with it.
  void EndProgram() noexcept {
    if (!process_) return;
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), 10000);
    }
    process_.reset();
  }

 private:
  static std::string Where(const Step& step) {
    std::string command;
    for (const std::wstring& word : step.args) command += (command.empty() ? "" : " ") + Narrow(word);
    return "line " + std::to_string(step.line) + ", `" + command + "`: ";
  }

  void RunStep(Session& session, const Args& args) {
    const std::wstring& command = args.front();
    if (command == L"start") {
      Start(session);
    } else if (command == L"expect-exit") {
      Need(args, 1, "expect-exit CODE");
      ExpectExit(static_cast<DWORD>(ParseValue(args[1]).value_or(0)));
    } else if (command == L"expect-key") {
      Need(args, 2, "expect-key ROOT present|absent");
      if (args[2] != L"present" && args[2] != L"absent") Usage("expect-key ROOT present|absent");
      const Root root = ParseRoot(args[1]);
      const bool present = OpenExistingPolicyKey(root, KEY_QUERY_VALUE).has_value();
      if (present != (args[2] == L"present")) {
        Fail(std::string("the policy key under ") + root.name + (present ? " is there" : " is not there") +
             ", expected it " + (present ? "gone" : "there"));
      }
    } else if (command == L"expect-stored-by-reg-exe") {
      Need(args, 2, "expect-stored-by-reg-exe ROOT NUMBER");
      const std::optional<DWORD> value = ParseValue(args[2]);
      if (!value) Usage("reg.exe is asked only for a value that must be there");
      ExpectStoredByRegExe(ParseRoot(args[1]), *value);
    } else if (command == L"deny") {
      Need(args, 1, "deny ROOT");
      const Root root = ParseRoot(args[1]);
      if (!Saved(root.name)) dacls_.emplace_back(root.name, KeyDacl(root));
      SetKeyDacl(root, readOnlyDacl);
    } else if (command == L"permit" && args.size() == 2) {
      const Root root = ParseRoot(args[1]);
      const auto saved = Saved(root.name);
      if (!saved) Usage("permit " + root.name + " without a deny before it");
      SetKeyDacl(root, saved->second);
      dacls_.erase(dacls_.begin() + (saved - dacls_.data()));
    } else if (command == L"expect-program-bits") {
      if (bits_ == 0) Fail(Narrow(program_) + " is no Windows program of a known architecture");
      ExpectBits(session, bits_ == 32 ? L"32" : L"64");
    } else if (command == L"expect-comctl32-from-winsxs") {
      ExpectComctl32FromWinsxs(session, bits_);
    } else {
      if (const int code = ::Run(session, args); code != 0) Fail("found nothing");
    }
  }

  std::pair<std::string, std::wstring>* Saved(const std::string& root) {
    for (auto& entry : dacls_) {
      if (entry.first == root) return &entry;
    }
    return nullptr;
  }

  // As Explorer starts a program: its own folder as the working folder, no
  // handles inherited. (An elevated runner starts an elevated program
  // without a prompt; the prompt is a person's to see.)
  void Start(Session& session) {
    if (process_) Usage("start: the program is already started");
    if (!FileExists(program_)) Fail("there is no " + Narrow(program_));
    std::wstring commandLine = L"\"" + program_ + L"\"";
    const std::wstring folder = FolderOf(program_);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                          &startup, &started)) {
      Fail("cannot start " + Narrow(program_) + " (error " + std::to_string(::GetLastError()) + ")");
    }
    const UniqueHandle thread(started.hThread);
    process_.reset(started.hProcess);
    processId_ = started.dwProcessId;
    session.Started(processId_, process_.get());
  }

  void ExpectExit(DWORD wanted) {
    if (!process_) Usage("expect-exit before start");
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(exitTimeout.count())) != WAIT_OBJECT_0) {
      Fail("the program did not end within " + std::to_string(exitTimeout.count()) + " ms");
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    if (code != wanted) Fail("the program's exit code was " + ExitText(code) + ", expected " + ExitText(wanted));
  }

  // What the program was doing when the scenario failed: running or ended
  // and how, and every window of its process and of the system's crash
  // handlers, with caption and class.
  std::string Evidence() {
    std::string text;
    if (!process_) return "the program: not started yet\n";
    DWORD code = 0;
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      text = "the program: still running, process " + std::to_string(processId_) + "\n";
    } else {
      ::GetExitCodeProcess(process_.get(), &code);
      text = "the program: ended with exit code " + ExitText(code) + "\n";
    }
    const std::vector<HWND> windows = ProcessWindows(processId_);
    text += "  " + std::to_string(windows.size()) + " top-level window" + (windows.size() == 1 ? "" : "s") + "\n";
    for (const HWND window : windows) text += "    " + DescribeWindow(window) + "\n";
    for (const wchar_t* handler : {L"winedbg.exe", L"WerFault.exe"}) {
      for (const DWORD process : ProcessesNamed(handler)) {
        text += "  " + Narrow(handler) + " " + std::to_string(process) + " is running\n";
        for (const HWND window : ProcessWindows(process)) text += "    " + DescribeWindow(window) + "\n";
      }
    }
    return text;
  }

  // Says what could not be put back.
  std::string RestoreDacls() noexcept {
    std::string failed;
    for (const auto& [root, sddl] : dacls_) {
      try {
        SetKeyDacl(ParseRoot(Widen(root)), sddl);
      } catch (const Failure& failure) {
        failed += "could not restore the permissions of the policy key under " + root + ": " + failure.why + "; ";
      } catch (...) {
        failed += "could not restore the permissions of the policy key under " + root + "; ";
      }
    }
    dacls_.clear();
    return failed;
  }

  std::wstring program_;
  int bits_ = 0;
  UniqueHandle process_;
  DWORD processId_ = 0;
  std::vector<std::pair<std::string, std::wstring>> dacls_;
};

// ---- reports ----

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += ' ';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  double total = 0;
  for (const Outcome& o : outcomes) {
    failures += o.kind == Outcome::Kind::failed;
    skipped += o.kind == Outcome::Kind::skipped;
    total += o.seconds;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + XmlEscaped(suite) +
                    "\" tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" + std::to_string(failures) +
                    "\" skipped=\"" + std::to_string(skipped) + "\" errors=\"0\" time=\"" + Seconds(total) + "\">\n";
  for (const Outcome& o : outcomes) {
    xml += "  <testcase classname=\"" + XmlEscaped(suite) + "\" name=\"" + XmlEscaped(o.name) + "\" time=\"" +
           Seconds(o.seconds) + "\"";
    if (o.kind == Outcome::Kind::passed) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (o.kind == Outcome::Kind::failed) {
      xml += "    <failure message=\"" + XmlEscaped(o.why) + "\">" + XmlEscaped(o.why + "\n" + o.evidence) +
             "</failure>\n";
    } else {
      xml += "    <skipped message=\"" + XmlEscaped(o.why) + "\"/>\n";
    }
    xml += "  </testcase>\n";
  }
  return xml + "</testsuite>\n</testsuites>\n";
}

std::string Line(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::passed:
      return "ok   " + o.name + " (" + Seconds(o.seconds) + " s)";
    case Outcome::Kind::skipped:
      return "skip " + o.name + ": " + o.why;
    case Outcome::Kind::failed:
      break;
  }
  std::string text = "FAIL " + o.name + ": " + o.why;
  if (!o.evidence.empty()) {
    std::string indented;
    std::size_t at = 0;
    while (at < o.evidence.size()) {
      std::size_t end = o.evidence.find('\n', at);
      if (end == std::string::npos) end = o.evidence.size();
      indented += "\n  " + o.evidence.substr(at, end - at);
      at = end + 1;
    }
    text += indented;
  }
  return text;
}

struct RunOptions {
  std::wstring program;
  std::wstring reportDir;
  std::vector<std::string> only;
  std::string stopAfter;  // a test's hook: the run stops dead after this scenario
};

std::vector<Outcome> RunScenarios(const std::vector<Scenario>& scenarios, const RunOptions& options, Runner& runner,
                                  const std::string& skipAll) {
  std::vector<const Scenario*> chosen;
  for (const std::string& name : options.only) {
    const auto found =
        std::find_if(scenarios.begin(), scenarios.end(), [&](const Scenario& s) { return s.name == name; });
    if (found == scenarios.end()) Usage("no scenario named " + name);
  }
  for (const Scenario& scenario : scenarios) {
    if (options.only.empty() ||
        std::find(options.only.begin(), options.only.end(), scenario.name) != options.only.end()) {
      chosen.push_back(&scenario);
    }
  }
  std::vector<Outcome> outcomes;
  for (const Scenario* scenario : chosen) {
    Outcome outcome{scenario->name};
    if (!skipAll.empty()) {
      outcome.kind = Outcome::Kind::skipped;
      outcome.why = skipAll;
    } else {
      outcome = runner.Run(*scenario);
    }
    Print(Line(outcome));
    outcomes.push_back(std::move(outcome));
    if (scenario->name == options.stopAfter) {
      Print("stopping dead after " + scenario->name + ", as SORVANE_KIT_STOP_AFTER asks");
      ::TerminateProcess(::GetCurrentProcess(), 3);
    }
  }
  return outcomes;
}

// ---- the test kit ----

std::string Architecture(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case 12:
      return "ARM64";  // PROCESSOR_ARCHITECTURE_ARM64
    default:
      return "architecture " + std::to_string(architecture);
  }
}

// From the 64-bit view, whichever build of the driver asks.
std::optional<std::vector<BYTE>> WindowsVersionValue(const wchar_t* name) {
  UniqueHkey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(512);
  DWORD size = static_cast<DWORD>(data.size() - 2);
  if (::RegQueryValueExW(key.get(), name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size + 2);  // a string's null, in case it was stored without
  return data;
}

std::wstring RegistryText(const wchar_t* name) {
  const std::optional<std::vector<BYTE>> data = WindowsVersionValue(name);
  return data ? std::wstring(reinterpret_cast<const wchar_t*>(data->data())) : std::wstring();
}

struct Machine {
  std::string description;
  bool is64 = false;
};

// Which Windows, build, architecture and resolution, as the system reports
// them; and Wine, when it is Wine.
Machine DescribeMachine() {
  Machine machine;
  struct VersionInfo {
    ULONG size, major, minor, build, platform;
    WCHAR servicePack[128];
  } version{sizeof(VersionInfo), 0, 0, 0, 0, {}};
  using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);
  if (const auto get = NtdllProc<RtlGetVersionFn>("RtlGetVersion"); get != nullptr) get(&version);
  DWORD ubr = 0;
  if (const std::optional<std::vector<BYTE>> data = WindowsVersionValue(L"UBR"); data && data->size() >= 4 + 2) {
    std::memcpy(&ubr, data->data(), sizeof ubr);
  }
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  machine.is64 = system.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL;
  const platform::ScopedGetDC screen(nullptr);
  const int dpi = ::GetDeviceCaps(screen.get(), LOGPIXELSY);
  std::string product = Narrow(RegistryText(L"ProductName"));
  const std::string release = Narrow(RegistryText(L"DisplayVersion"));
  machine.description = (product.empty() ? "Windows" : product) + (release.empty() ? "" : " " + release) +
                        ", version " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                        ", build " + std::to_string(version.build) + "." + std::to_string(ubr) +
                        (version.servicePack[0] != 0 ? ", " + Narrow(version.servicePack) : "") + ", " +
                        Architecture(system.wProcessorArchitecture) + ", " + std::to_string(dpi) + " dpi";
  using WineVersionFn = const char*(CDECL*)();
  if (const auto wine = NtdllProc<WineVersionFn>("wine_get_version"); wine != nullptr) {
    machine.description += ", under Wine " + std::string(wine());
  }
  return machine;
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// The programs a test kit's folder tests\x64 and tests\x86 hold, each run in
// its own folder, its output into the report folder. A GoogleTest program
// writes its JUnit report there too, and its skipped tests are named with
// the reason it gave.
Outcome RunTestProgram(const std::wstring& folder, const std::wstring& file, const std::wstring& reportDir,
                       std::vector<Outcome>& skipped) {
  Outcome outcome{Narrow(file)};
  const auto started = Clock::now();
  const std::wstring path = folder + L"\\" + file;
  const std::wstring stem = file.substr(0, file.find_last_of(L'.'));
  const std::wstring log = reportDir + L"\\" + stem + L".log";
  std::wstring commandLine = L"\"" + path + L"\" --gtest_output=xml:\"" + reportDir + L"\\" + stem + L".xml\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const UniqueHandle output(
      ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process{};
  if (!output || output.get() == INVALID_HANDLE_VALUE ||
      !::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &process)) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "cannot start it on this Windows (error " + std::to_string(::GetLastError()) + ")";
    return outcome;
  }
  const UniqueHandle owned(process.hProcess);
  const UniqueHandle thread(process.hThread);
  constexpr DWORD boundMs = 15 * 60 * 1000;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, boundMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "did not end within " + std::to_string(boundMs / 60000) + " minutes";
  } else if (::GetExitCodeProcess(process.hProcess, &code); code != 0) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "exit code " + ExitText(code) + "; its output: " + Narrow(log);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // GoogleTest prints a skip's reason after "...: Skipped", then the test's
  // "[  SKIPPED ] Suite.Name (N ms)".
  if (const std::optional<std::string> text = ReadWholeFile(log)) {
    std::string reason;
    bool inReason = false;
    for (const std::string& line : LinesOf(*text)) {
      if (line.size() > 9 && line.compare(line.size() - 9, 9, ": Skipped") == 0) {
        reason.clear();
        inReason = true;
      } else if (line.rfind("[  SKIPPED ] ", 0) == 0 && line.find(" ms)") != std::string::npos) {
        const std::string name = line.substr(13, line.rfind(" (") - 13);
        skipped.emplace_back(Narrow(file) + ": " + name, Outcome::Kind::skipped,
                             reason.empty() ? "no reason given" : reason);
        inReason = false;
        reason.clear();
      } else if (inReason && !line.empty()) {
        reason += (reason.empty() ? "" : " ") + line;
      }
    }
  }
  return outcome;
}

std::vector<std::wstring> ProgramsIn(const std::wstring& folder) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found{};
  const UniqueSearch search(folder + L"\\*.exe", found);
  if (!search) return files;
  do {
    files.emplace_back(found.cFileName);
  } while (::FindNextFileW(search.get(), &found));
  std::sort(files.begin(), files.end());
  return files;
}

// The run's state for the console's handler: Ctrl+C, Ctrl+Break or the
// console window closing end the program under test and put the saved
// policy back before the process goes.
struct KitState {
  CRITICAL_SECTION lock;
  bool restored = true;
  std::vector<SavedKey> saved;
  std::wstring savedFile;
  Runner* runner = nullptr;
};
KitState* kitState = nullptr;

void RestoreOnce(KitState& state) {
  ::EnterCriticalSection(&state.lock);
  if (!state.restored) {
    if (state.runner != nullptr) state.runner->EndProgram();
    try {
      Print(RestoreAndCheck(state.saved));
      ::DeleteFileW(state.savedFile.c_str());
    } catch (const Failure& failure) {
      Print("COULD NOT PUT THE POLICY BACK: " + failure.why + "\nIt is saved in " + Narrow(state.savedFile) +
            ": run `run.cmd --restore`.");
    }
    state.restored = true;
  }
  ::LeaveCriticalSection(&state.lock);
}

BOOL WINAPI OnConsoleEvent(DWORD event) noexcept {
  if (kitState == nullptr) return FALSE;
  try {
    Print("stopped (console event " + std::to_string(event) + "): putting the policy back");
    RestoreOnce(*kitState);
  } catch (...) {
  }
  ::ExitProcess(130);
}

constexpr char elevationHelp[] =
    "The test kit changes the machine's policy value and must run elevated.\n"
    "Open an elevated prompt: Start, type cmd, right-click \"Command Prompt\" and choose\n"
    "\"Run as administrator\" (or press Ctrl+Shift+Enter), confirm, then run run.cmd again from this folder.";

int RunKitSaved(const std::wstring& kitDir, RunOptions options, KitState& state) {
  const std::wstring& savedFile = state.savedFile;
  if (options.program.empty()) options.program = kitDir + L"\\Sorvane.exe";
  if (options.reportDir.empty()) options.reportDir = kitDir + L"\\report";
  ::CreateDirectoryW(options.reportDir.c_str(), nullptr);
  const Machine machine = DescribeMachine();
  Runner runner(options.program);
  state.runner = &runner;
  Print("Sorvane's test kit on " + machine.description);
  Print("the program: " + Narrow(options.program) +
        (runner.ProgramBits() != 0 ? " (" + std::to_string(runner.ProgramBits()) + "-bit)"
                                   : " (not found or no program)"));
  Print("the policy as it was is saved in " + Narrow(savedFile));

  std::string skipScenarios;
  if (!FileExists(options.program)) {
    skipScenarios =
        "there is no " + Narrow(options.program) + ": put Sorvane.exe beside run.cmd or name it with --program";
  } else if (runner.ProgramBits() == 64 && !machine.is64) {
    skipScenarios = "a 64-bit program on 32-bit Windows";
  }
  std::vector<Outcome> outcomes =
      RunScenarios(ReadScenarios(kitDir + L"\\scenarios.txt"), options, runner, skipScenarios);
  if (!skipScenarios.empty() && !FileExists(options.program)) {
    for (Outcome& o : outcomes) o.kind = Outcome::Kind::failed;  // nothing was tested: that is no pass
  }

  std::vector<Outcome> programs;
  std::vector<Outcome> skippedTests;
  if (options.only.empty()) {
    for (const wchar_t* arch : {L"x64", L"x86"}) {
      const std::wstring folder = kitDir + L"\\tests\\" + arch;
      for (const std::wstring& file : ProgramsIn(folder)) {
        Outcome outcome{Narrow(arch) + "\\" + Narrow(file)};
        if (std::wstring_view(arch) == L"x64" && !machine.is64) {
          outcome.kind = Outcome::Kind::skipped;
          outcome.why = "a 64-bit test program on 32-bit Windows";
        } else {
          outcome = RunTestProgram(folder, file, options.reportDir, skippedTests);
          outcome.name = Narrow(arch) + "\\" + outcome.name;
        }
        Print(Line(outcome));
        programs.push_back(std::move(outcome));
      }
    }
  }
  for (const Outcome& o : skippedTests) Print(Line(o));

  state.runner = nullptr;
  RestoreOnce(state);
  const bool restored = !FileExists(savedFile);

  std::vector<Outcome> all = outcomes;
  all.insert(all.end(), programs.begin(), programs.end());
  std::size_t passed = 0, failed = 0, skippedCount = 0;
  for (const Outcome& o : all) {
    passed += o.kind == Outcome::Kind::passed;
    failed += o.kind == Outcome::Kind::failed;
    skippedCount += o.kind == Outcome::Kind::skipped;
  }
  std::string summary =
      "Sorvane's test kit on " + machine.description + "\nthe program: " + Narrow(options.program) + "\n";
  for (const Outcome& o : all) summary += Line(o) + "\n";
  for (const Outcome& o : skippedTests) summary += Line(o) + "\n";
  const std::string totals = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                             std::to_string(skippedCount) + " skipped (scenarios and test programs); " +
                             std::to_string(skippedTests.size()) + " tests skipped inside the test programs" +
                             (restored ? "" : "; THE POLICY COULD NOT BE PUT BACK: run `run.cmd --restore`");
  summary += totals + "\n";
  WriteWholeFile(options.reportDir + L"\\summary.txt", summary);
  WriteWholeFile(options.reportDir + L"\\junit.xml", JUnit("sorvane-kit", all));
  Print(totals);
  Print("reports: " + Narrow(options.reportDir) + "\\summary.txt and junit.xml");
  return failed == 0 && restored ? 0 : exitFailed;
}

int RunKit(const std::wstring& kitDir, RunOptions options) {
  if (!Elevated()) {
    Print(elevationHelp);
    return exitUsage;
  }
  const std::wstring savedFile = kitDir + L"\\saved-policy.txt";
  if (FileExists(savedFile)) {
    Print("A policy saved by an earlier run is still in " + Narrow(savedFile) +
          ": that run did not finish. Run `run.cmd --restore` first; it puts that policy back.");
    return exitUsage;
  }
  static KitState state;
  ::InitializeCriticalSection(&state.lock);
  state.saved = SaveBothKeys();
  state.savedFile = savedFile;
  WriteWholeFile(savedFile, SavedText(state.saved));
  state.restored = false;
  kitState = &state;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);

  // Whatever ends the run from here on (a scenario file that does not read,
  // a report that cannot be written), the policy goes back first.
  try {
    return RunKitSaved(kitDir, std::move(options), state);
  } catch (...) {
    state.runner = nullptr;
    RestoreOnce(state);
    throw;
  }
}

int RestoreSaved(const std::wstring& file) {
  if (!Elevated()) {
    Print(elevationHelp);
    return exitUsage;
  }
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text) {
    Print("nothing to put back: there is no " + Narrow(file) + " (a finished run removes it)");
    return 0;
  }
  Print(RestoreAndCheck(ParseSaved(*text, file)));
  if (!::DeleteFileW(file.c_str()))
    Fail("cannot remove " + Narrow(file) + " (error " + std::to_string(::GetLastError()) + ")");
  return 0;
}

// run FILE [--program EXE] [--only NAME]... [--report DIR] | run FILE --list
int RunFile(const Args& args) {
  Need(args, 1, "run SCENARIO-FILE [--program EXE] [--only NAME]... [--report DIR] | run SCENARIO-FILE --list");
  const std::vector<Scenario> scenarios = ReadScenarios(args[1]);
  RunOptions options;
  bool list = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    if (option == L"--list") {
      list = true;
    } else if (i + 1 < args.size() && option == L"--program") {
      options.program = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--only") {
      options.only.push_back(Narrow(args[++i]));
    } else if (i + 1 < args.size() && option == L"--report") {
      options.reportDir = args[++i];
    } else {
      Usage("unknown option " + Narrow(option));
    }
  }
  if (list) {
    for (const Scenario& scenario : scenarios) Print(scenario.name);
    return 0;
  }
  if (options.program.empty()) Usage("run needs --program EXE");
  Runner runner(options.program);
  const std::vector<Outcome> outcomes = RunScenarios(scenarios, options, runner, "");
  if (!options.reportDir.empty()) WriteWholeFile(options.reportDir + L"\\junit.xml", JUnit("scenarios", outcomes));
  const bool failed =
      std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.kind == Outcome::Kind::failed; });
  return failed ? exitFailed : 0;
}

// kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] | kit KIT-DIR --restore
int KitCommand(const Args& args) {
  Need(args, 1, "kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] | kit KIT-DIR --restore");
  const std::wstring kitDir = FullPath(args[1]);
  RunOptions options;
  wchar_t stop[256]{};
  if (::GetEnvironmentVariableW(L"SORVANE_KIT_STOP_AFTER", stop, 256) > 0) options.stopAfter = Narrow(stop);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    if (option == L"--restore") {
      return RestoreSaved(kitDir + L"\\saved-policy.txt");
    } else if (i + 1 < args.size() && option == L"--program") {
      options.program = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--only") {
      options.only.push_back(Narrow(args[++i]));
    } else if (i + 1 < args.size() && option == L"--report") {
      options.reportDir = FullPath(args[++i]);
    } else {
      Usage("unknown option " + Narrow(option));
    }
  }
  return RunKit(kitDir, options);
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
    "  a report:    processes IMAGE...   (each process of that name, its windows, captions and classes)\n"
    "  scenarios:   run SCENARIO-FILE --program EXE [--only NAME]... [--report DIR] | run SCENARIO-FILE --list\n"
    "  the kit:     kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] | kit KIT-DIR --restore\n"
    "               policy-snapshot   (both policy keys, their values and permissions, as the kit saves them)\n";

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::size_t step = 0;
  std::vector<Args> commands;
  try {
    if (argc < 2) Usage("no command");
    commands = SplitCommands(argc, argv);
    if (commands.size() == 1 && commands.front().front() == L"run") return RunFile(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"kit") return KitCommand(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"policy-snapshot") {
      std::fputs(SavedText(SaveBothKeys()).c_str(), stdout);
      return 0;
    }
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
