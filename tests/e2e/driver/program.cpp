#include "tests/e2e/driver/program.h"

namespace sorvane::driver {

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

namespace {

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

}  // namespace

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

milliseconds ParseTimeout(const std::vector<std::wstring>& args, std::size_t at, milliseconds fallback) {
  if (args.size() <= at) return fallback;
  try {
    return milliseconds(std::stoul(args[at]));
  } catch (const std::exception&) {
    Usage("not a time in milliseconds: " + Narrow(args[at]));
  }
}

// ---- message boxes ----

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

HWND Session::MainWindow(bool visible, milliseconds timeout) {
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

DWORD Session::Process() {
  if (processId_ == 0) MainWindow(false);
  return processId_;
}

HANDLE Session::ProcessHandle() {
  if (processId_ == 0) MainWindow(false);
  if (!process_) Fail("cannot open the program's process (error " + std::to_string(openError_) + ")");
  return process_.get();
}

void Session::Started(DWORD id, HANDLE process) {
  programId_ = id;
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    program_.reset(copy);
  }
}

const wchar_t* Session::BoxCaption(std::size_t number) {
  if (number < 1 || number > boxCaptions.size()) Usage("check boxes are numbered 1 to 7");
  return boxCaptions[number - 1];
}

std::string Session::Boxes() {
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

std::string Session::State() {
  return "boxes=" + Boxes() + " apply=" + (::IsWindowEnabled(NamedButton(L"apply")) ? "enabled" : "disabled");
}

HWND Session::Focus() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(MainWindow(true), nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

void Session::Settle() {
  for (int i = 0; i < 2; ++i) {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(MainWindow(false), WM_NULL, 0, 0, SMTO_NORMAL, 2000, &ignored);
  }
}

void Session::FailOnBox(const std::string& context) {
  const std::vector<HWND> boxes = OpenBoxes(Process());
  if (!boxes.empty()) Fail("unexpected " + Describe(ReadBox(boxes.front())) + (context.empty() ? "" : " " + context));
}

// The program's process, looked up by its image while its window is
// awaited: a program that ends before showing its window ends the wait at
// once, with its exit code, rather than leaving it to run out its bound.
// Several of that name (another copy) are left to the window's checks.
void Session::FailIfProgramEnded() {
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

void Session::Adopt(HWND window) {
  if (window == main_) return;
  main_ = window;
  processId_ = ProcessOf(window);
  process_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId_));
  openError_ = process_ ? 0 : ::GetLastError();
}

HWND Session::Control(std::wstring_view caption, bool checkBox) {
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

// ---- resource counts ----

std::string Figure(std::optional<unsigned long long> value) {
  return value ? std::to_string(*value) : std::string("unavailable");
}

namespace {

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

}  // namespace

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

}  // namespace sorvane::driver
