// What the driver sees of a program: its windows and message boxes, the
// running Sorvane and its controls, and its resources.
#pragma once

#include "tests/e2e/driver/driver.h"
#include "tests/e2e/driver/stop.h"

namespace sorvane::driver {

// ---- windows ----

std::wstring TextOf(HWND window);
std::wstring ClassOf(HWND window);
DWORD ProcessOf(HWND window);
std::vector<HWND> Descendants(HWND parent);
std::vector<HWND> ProcessWindows(DWORD process);
std::string ExitText(DWORD code);
std::vector<DWORD> ProcessesNamed(std::wstring_view image);

// Every look costs the program a share of the wineserver and of the two
// cores it runs on, so looks are at least 10 ms apart. When the awaited thing
// signals a handle (a process that ends), the wait wakes on it at once.
inline constexpr DWORD pollMs = 10;

template <typename Condition>
bool WaitFor(milliseconds timeout, Condition condition, HANDLE wake = nullptr) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (StopRequested()) Fail("stopped: Ctrl+C, or the console was closed");
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    if (wake != nullptr) {
      ::WaitForSingleObject(wake, pollMs);
    } else {
      ::Sleep(pollMs);
    }
  }
}

milliseconds ParseTimeout(const std::vector<std::wstring>& args, std::size_t at, milliseconds fallback);

// ---- message boxes ----

struct SeenBox {
  HWND window = nullptr;
  std::wstring title;
  std::wstring text;
  bool icon = false;
  std::vector<std::wstring> buttons;
  HWND owner = nullptr;
};

SeenBox ReadBox(HWND box);
std::string Describe(const SeenBox& box);
std::vector<HWND> OpenBoxes(DWORD process);

// ---- the program under test ----

// One running Sorvane: its main window, its process, and the controls found
// on it by caption.
class Session {
 public:
  // The window as found on screen, hidden or not; `visible` waits until it is
  // shown, which also means its controls exist.
  HWND MainWindow(bool visible, milliseconds timeout = windowTimeout);

  // The process outlives its window by a moment: once found, it is kept, so
  // that its end can still be watched after the window has gone.
  DWORD Process();

  HANDLE ProcessHandle();

  // The process a runner started itself: watched from its start, so that an
  // end before its window shows is seen at once.
  void Started(DWORD id, HANDLE process);

  HWND Button(std::wstring_view caption) { return Control(caption, false); }
  HWND NamedButton(std::wstring_view name) { return Button(TextNamed(buttonNames, name, "button")); }

  HWND Box(std::size_t number) { return Control(BoxCaption(number), true); }

  static const wchar_t* BoxCaption(std::size_t number);

  // '1' for every checked box, box 1 first.
  std::string Boxes();

  std::string State();

  HWND Focus();

  // Waits until the program's thread has come back to its queue twice. A
  // sent message is answered only when the thread looks at its queue, and
  // between two looks it handles a posted message if one is waiting, so what
  // was posted before has been handled by then. Checks that something did
  // NOT happen rely on this; checks that it did poll instead.
  void Settle();

  // Fails with what the box says when the program is showing one: a box the
  // scenario did not expect is the most useful thing to report.
  void FailOnBox(const std::string& context);

 private:
  void FailIfProgramEnded();
  void Adopt(HWND window);
  HWND Control(std::wstring_view caption, bool checkBox);

  HWND main_ = nullptr;
  DWORD processId_ = 0;
  UniqueHandle process_;
  DWORD openError_ = 0;
  DWORD programId_ = 0;
  UniqueHandle program_;
};

// ---- resource counts ----

std::string Figure(std::optional<unsigned long long> value);

template <typename Fn>
Fn NtdllProc(const char* name) noexcept {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

void Census(Session& session);

// ---- what a program is doing ----

std::string DescribeWindow(HWND window);
void DescribeProcesses(const std::vector<std::wstring>& images);

}  // namespace sorvane::driver
