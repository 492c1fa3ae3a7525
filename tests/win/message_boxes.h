// Answers the message boxes of the test's GUI thread as each one becomes
// active, and reads each as it closes: the box's own activation and
// destruction are the signals, so nothing waits or guesses.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace sorvane::testing {

struct SeenBox {
  std::wstring title;
  std::wstring text;
  HICON icon = nullptr;  // null: the box shows no icon
  std::vector<std::wstring> buttons;
  bool ownerDisabled = false;  // the box was modal to its owner
};

namespace detail {
inline void Unhook(HHOOK hook) noexcept { ::UnhookWindowsHookEx(hook); }
}  // namespace detail
using UniqueHhook = platform::UniqueAny<HHOOK, detail::Unhook>;

class MessageBoxWatcher {
 public:
  // Watches boxes of the thread that constructs the watcher, one watcher at a
  // time per thread; the boxes open and close inside that thread's own calls.
  MessageBoxWatcher();
  MessageBoxWatcher(const MessageBoxWatcher&) = delete;
  MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;
  ~MessageBoxWatcher();

  const std::vector<SeenBox>& Seen() const noexcept { return seen_; }
  void Clear() noexcept { seen_.clear(); }

 private:
  static LRESULT CALLBACK OnCbt(int code, WPARAM wParam, LPARAM lParam);
  void Activated(HWND box);
  void Destroying(HWND box);

  std::vector<SeenBox> seen_;
  HWND open_ = nullptr;  // the box on screen, answered, not yet closed
  bool openOwnerDisabled_ = false;
  UniqueHhook hook_;
};

HICON ErrorIcon();

}  // namespace sorvane::testing
