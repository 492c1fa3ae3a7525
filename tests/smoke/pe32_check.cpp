// Looks at the 32-bit Sorvane from a 64-bit process under the same
// wineserver, the way the x86-64 tests look at the x86-64 build: by caption,
// never through the program's own code, so that the shipped PE32 is judged
// only by what it shows.
//
//   pe32_check.exe show BITS TIMEOUT_MS   window visible, seven boxes read BITS
//   pe32_check.exe close TIMEOUT_MS       close box, then the process's exit code
//
// Prints "ok   PE32 smoke: ..." for what held and "FAIL PE32 smoke: ..." for
// what did not; exit code 0 only when everything held, 2 for a usage error.
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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

// Under qemu the program needs hundreds of milliseconds for a message that a
// native one answers at once; a reply slower than this means it is stuck.
constexpr UINT replyTimeoutMs = 20000;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
  return narrow;
}

std::string Quoted(const std::wstring& text) { return "'" + Narrow(text) + "'"; }

void Ok(const std::string& what) { std::printf("ok   PE32 smoke: %s\n", what.c_str()); std::fflush(stdout); }
int Fail(const std::string& why) {
  std::printf("FAIL PE32 smoke: %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

std::string Elapsed(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) +
         " ms";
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

// Whether the window belongs to a 32-bit process: the point of this check is
// that a 64-bit process can read the shipped 32-bit build.
std::string Bitness(DWORD process) {
  HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return "unknown (OpenProcess error " + std::to_string(::GetLastError()) + ")";
  BOOL wow64 = FALSE;
  const BOOL asked = ::IsWow64Process(handle, &wow64);
  wchar_t image[MAX_PATH]{};
  DWORD size = MAX_PATH;
  const bool named = ::QueryFullProcessImageNameW(handle, 0, image, &size) != 0;
  ::CloseHandle(handle);
  if (!asked) return "unknown (IsWow64Process error " + std::to_string(::GetLastError()) + ")";
  return std::string(wow64 ? "32-bit" : "64-bit") + (named ? " " + Quoted(image) : "");
}

int Show(const std::string& expected, DWORD timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<HWND> found;
  while ((found = MainWindows()).empty()) {
    if (Clock::now() >= deadline) {
      return Fail("no visible window " + Quoted(mainCaption) + " within " + std::to_string(timeoutMs / 1000) +
                  " s");
    }
    ::Sleep(250);
  }
  if (found.size() > 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption));
  const HWND top = found.front();
  DWORD process = 0;
  ::GetWindowThreadProcessId(top, &process);
  const std::string bitness = Bitness(process);
  Ok("window " + Quoted(mainCaption) + " visible (process " + std::to_string(process) + ", " + bitness + ")");
  if (bitness.rfind("32-bit", 0) != 0) return Fail("the window's process is not 32-bit: " + bitness);

  // Visible means created, but the first state may still be on its way.
  Boxes boxes;
  std::string bits;
  for (;;) {
    boxes = FindBoxes(top);
    if (boxes.missing.empty()) {
      bits = ReadBits(boxes);
      if (bits == expected) break;
    }
    if (Clock::now() >= deadline) {
      if (!boxes.missing.empty()) return Fail("check boxes missing: " + boxes.missing);
      return Fail("the seven boxes read " + bits + ", expected " + expected);
    }
    ::Sleep(250);
  }
  Ok("seven check boxes under " + Ancestry(boxes.windows[0], top) + " read " + bits + " (BM_GETCHECK from a " +
     "64-bit process)");

  std::string missing;
  const std::vector<HWND> children = Descendants(top);
  for (const wchar_t* caption : buttonCaptions) {
    bool seen = false;
    for (const HWND child : children) seen = seen || (ClassOf(child) == L"Button" && TextOf(child) == caption);
    if (!seen) missing += (missing.empty() ? "" : ", ") + Quoted(caption);
  }
  if (!missing.empty()) return Fail("buttons missing: " + missing);
  Ok("buttons 'Apply', 'Default', 'Close' present");
  return 0;
}

int Close(DWORD timeoutMs) {
  const std::vector<HWND> found = MainWindows();
  if (found.size() != 1) return Fail(std::to_string(found.size()) + " windows " + Quoted(mainCaption) + " to close");
  DWORD process = 0;
  ::GetWindowThreadProcessId(found.front(), &process);
  HANDLE handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return Fail("cannot open process " + std::to_string(process));
  const auto start = Clock::now();
  // What a click on the close box sends.
  if (!::PostMessageW(found.front(), WM_SYSCOMMAND, SC_CLOSE, 0)) {
    ::CloseHandle(handle);
    return Fail("PostMessage(WM_SYSCOMMAND, SC_CLOSE) failed: error " + std::to_string(::GetLastError()));
  }
  const DWORD waited = ::WaitForSingleObject(handle, timeoutMs);
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(handle, &code);
  ::CloseHandle(handle);
  if (waited != WAIT_OBJECT_0) {
    return Fail("the process did not end within " + std::to_string(timeoutMs / 1000) + " s of SC_CLOSE");
  }
  if (code != 0) return Fail("the process ended with exit code " + std::to_string(code) + " after SC_CLOSE");
  Ok("close box (SC_CLOSE) ended the process in " + Elapsed(start) + ", exit code 0 as Windows saw it");
  return 0;
}

int Usage() {
  std::fputs("usage: pe32_check.exe show BITS TIMEOUT_MS | close TIMEOUT_MS\n", stderr);
  return 2;
}

bool ParseMs(const wchar_t* text, DWORD& value) {
  wchar_t* end = nullptr;
  const unsigned long parsed = std::wcstoul(text, &end, 10);
  if (end == text || *end != L'\0') return false;
  value = static_cast<DWORD>(parsed);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD timeoutMs = 0;
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"show" && argc == 4 && ParseMs(argv[3], timeoutMs)) {
    const std::string bits = Narrow(argv[2]);
    if (bits.size() != boxCaptions.size() || bits.find_first_not_of("01") != std::string::npos) return Usage();
    return Show(bits, timeoutMs);
  }
  if (command == L"close" && argc == 3 && ParseMs(argv[2], timeoutMs)) return Close(timeoutMs);
  return Usage();
}
