#include "message_boxes.h"

#include <algorithm>
#include <chrono>

namespace sorvane::testing {

namespace {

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

struct Found {
  std::vector<HWND> boxes;
};

BOOL CALLBACK CollectBox(HWND window, LPARAM param) {
  if (ClassOf(window) == L"#32770" && ::IsWindowVisible(window))
    reinterpret_cast<Found*>(param)->boxes.push_back(window);
  return TRUE;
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

MessageBoxWatcher::MessageBoxWatcher() : guiThread_(::GetCurrentThreadId()), thread_([this] { Watch(); }) {}

MessageBoxWatcher::~MessageBoxWatcher() {
  stop_ = true;
  thread_.join();
}

std::vector<SeenBox> MessageBoxWatcher::Seen() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

void MessageBoxWatcher::Clear() {
  const std::lock_guard lock(mutex_);
  seen_.clear();
}

void MessageBoxWatcher::Watch() {
  std::vector<HWND> pressed;
  while (!stop_) {
    Found found;
    ::EnumThreadWindows(guiThread_, &CollectBox, reinterpret_cast<LPARAM>(&found));
    for (const HWND box : found.boxes) {
      if (std::find(pressed.begin(), pressed.end(), box) != pressed.end()) continue;
      SeenBox seen;
      seen.title = TextOf(box);
      ::EnumChildWindows(box, &ReadChild, reinterpret_cast<LPARAM>(&seen));
      const HWND owner = ::GetWindow(box, GW_OWNER);
      seen.ownerDisabled = owner != nullptr && !::IsWindowEnabled(owner);
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      pressed.push_back(box);
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sorvane::testing
