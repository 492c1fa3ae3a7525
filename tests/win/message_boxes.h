// Watches the test's GUI thread for message boxes from a second thread,
// records what each one shows and presses its OK button, as a user would.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::testing {

struct SeenBox {
  std::wstring title;
  std::wstring text;
  HICON icon = nullptr;  // null: the box shows no icon
  std::vector<std::wstring> buttons;
  bool ownerDisabled = false;  // the box was modal to its owner
};

class MessageBoxWatcher {
 public:
  // Watches boxes of the thread that constructs the watcher.
  MessageBoxWatcher();
  MessageBoxWatcher(const MessageBoxWatcher&) = delete;
  MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;
  ~MessageBoxWatcher();

  std::vector<SeenBox> Seen() const;
  void Clear();

 private:
  void Watch();

  DWORD guiThread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SeenBox> seen_;
  std::thread thread_;
};

HICON ErrorIcon();

}  // namespace sorvane::testing
