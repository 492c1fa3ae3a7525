#include "tests/e2e/driver/input.h"

namespace sorvane::driver {

// ---- user actions ----

namespace {

void RequireEnabled(HWND control) {
  if (!::IsWindowEnabled(control)) Fail(Quoted(TextOf(control)) + " is disabled: a user cannot click it");
}

}  // namespace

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

namespace {

struct Key {
  const wchar_t* name;
  WORD code;
};
constexpr std::array<Key, 4> keys{
    {{L"tab", VK_TAB}, {L"space", VK_SPACE}, {L"enter", VK_RETURN}, {L"escape", VK_ESCAPE}}};

}  // namespace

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

namespace {

std::string Hex(ULONG_PTR value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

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

}  // namespace sorvane::driver
