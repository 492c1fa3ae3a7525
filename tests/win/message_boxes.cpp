#include "message_boxes.h"

#include <gtest/gtest.h>

namespace sorvane::testing {

namespace {

// The hook procedure has no parameter of its own; the thread's watcher is
// found here. Hooks run on the thread they watch, so no lock is needed.
thread_local MessageBoxWatcher* watching = nullptr;

std::wstring TextOf(HWND window) {
  wchar_t buffer[1024]{};
  ::GetWindowTextW(window, buffer, 1024);
  return buffer;
}

std::wstring ClassOf(HWND window) {
  wchar_t buffer[64]{};
  ::GetClassNameW(window, buffer, 64);
  return buffer;
}

BOOL CALLBACK ReadChild(HWND child, LPARAM param) {
  auto* box = reinterpret_cast<SeenBox*>(param);
  const std::wstring cls = ClassOf(child);
  if (cls == L"Button") {
    box->buttons.push_back(TextOf(child));
  } else if (cls == L"Static") {
    if ((::GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      box->icon = reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0));
    } else if (::GetDlgCtrlID(child) == 0xFFFF) {
      box->text = TextOf(child);
    }
  }
  return TRUE;
}

}  // namespace

HICON ErrorIcon() { return ::LoadIconW(nullptr, IDI_ERROR); }

MessageBoxWatcher::MessageBoxWatcher() : hook_(::SetWindowsHookExW(WH_CBT, &OnCbt, nullptr, ::GetCurrentThreadId())) {
  if (!hook_) ADD_FAILURE() << "SetWindowsHookExW(WH_CBT) failed with error " << ::GetLastError();
  watching = this;
}

MessageBoxWatcher::~MessageBoxWatcher() { watching = nullptr; }

LRESULT CALLBACK MessageBoxWatcher::OnCbt(int code, WPARAM wParam, LPARAM lParam) {
  // Only top-level windows are activated, so a dialog-class child (a tab's
  // page) never arrives as an activation; its destruction is ignored below.
  const auto window = reinterpret_cast<HWND>(wParam);
  if (watching != nullptr && code == HCBT_ACTIVATE && ClassOf(window) == L"#32770") watching->Activated(window);
  if (watching != nullptr && code == HCBT_DESTROYWND && window == watching->open_) watching->Destroying(window);
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

void MessageBoxWatcher::Activated(HWND box) {
  if (box == open_) return;  // the same box activated again: answered already
  if (open_ != nullptr) ADD_FAILURE() << "a second message box opened while one was open";
  open_ = box;
  // A modal box disables its owner before it is created and enables it again
  // before it is destroyed, so this is the moment to see it.
  const HWND owner = ::GetWindow(box, GW_OWNER);
  openOwnerDisabled_ = owner != nullptr && !::IsWindowEnabled(owner);
  // As a user's click on OK: the box's own loop takes it once it runs.
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
}

void MessageBoxWatcher::Destroying(HWND box) {
  // A box without an owner is task-modal, and Wine activates it while it
  // is still setting itself up; what it showed is complete only now.
  SeenBox seen;
  seen.title = TextOf(box);
  ::EnumChildWindows(box, &ReadChild, reinterpret_cast<LPARAM>(&seen));
  seen.ownerDisabled = openOwnerDisabled_;
  seen_.push_back(seen);
  open_ = nullptr;
}

}  // namespace sorvane::testing
