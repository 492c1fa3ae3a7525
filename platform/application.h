// The application object: start-up settings, the forms it owns, the message
// loop, and the two standard boxes every part of the program shows through it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace sorvane::platform {

class TForm;

class TApplication {
 public:
  TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  ~TApplication();

  // Loads the common controls (version 6, through the manifest) and registers
  // the window classes. Raises Exception when the common controls are missing.
  void Initialize();

  // True: the main window itself carries the taskbar button (and its caption).
  void SetMainFormOnTaskBar(bool value) noexcept { mainFormOnTaskBar_ = value; }
  bool MainFormOnTaskBar() const noexcept { return mainFormOnTaskBar_; }

  const std::wstring& Title() const noexcept { return title_; }
  void SetTitle(std::wstring title) { title_ = std::move(title); }

  // Builds the form from its design, then runs its creation event before it
  // returns. The first form created is the main form; closing it ends Run.
  template <typename Form, typename... Args>
  void CreateForm(Form*& form, Args&&... args) {
    auto owned = std::make_unique<Form>(std::forward<Args>(args)...);
    form = owned.get();
    Adopt(std::move(owned));
  }

  TForm* MainForm() const noexcept { return mainForm_; }

  // Shows the main form and pumps messages until it closes; returns the exit code.
  int Run();
  // Ends Run once the current message has been handled.
  void Terminate() noexcept;
  bool Terminated() const noexcept { return terminated_; }
  // Handles every message waiting in the queue, as Run would, and returns.
  void ProcessMessages();

  // The standard error display for whatever the current catch block holds:
  // called from inside a catch, it never lets anything escape.
  void HandleException() noexcept;
  void ShowException(const std::wstring& message) noexcept;

  // The window a box should be owned by: the main form once it is on screen.
  HWND DialogOwner() const noexcept;

  static TApplication* Current() noexcept { return current_; }

 private:
  void Adopt(std::unique_ptr<TForm> form);
  void Dispatch(MSG& message);

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): only the running TApplication sets it
  static TApplication* current_;
  bool mainFormOnTaskBar_ = false;
  std::wstring title_;
  // Declared before the forms: their windows' classes live in it.
  UniqueHmodule commonControls_;
  // Destroyed in reverse order of creation, the main form last.
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

// The application object of the running program.
TApplication& Application();

// A modal box with the text, one OK button, the application title and no icon.
void ShowMessage(const std::wstring& text);

}  // namespace sorvane::platform
