#include "platform/application.h"

#include <commctrl.h>

#include <cassert>
#include <string_view>

#include "platform/controls.h"
#include "platform/exception.h"
#include "platform/system_library.h"

namespace sorvane::platform {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): only the running TApplication sets it
TApplication* TApplication::current_ = nullptr;

TApplication::TApplication() {
  assert(current_ == nullptr && "one application object at a time");
  current_ = this;
}

TApplication::~TApplication() {
  // The forms go while the application still exists, so that nothing they do
  // on the way out finds it missing; and none of them is the main form any
  // more, so that nothing they do finds a form that is half gone.
  mainForm_ = nullptr;
  while (!forms_.empty()) forms_.pop_back();
  current_ = nullptr;
}

TApplication& Application() {
  assert(TApplication::Current() != nullptr);
  return *TApplication::Current();
}

void TApplication::Initialize() {
  using InitCommonControlsExFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  if (!commonControls_) commonControls_ = LoadSystemLibrary(L"comctl32.dll");
  const auto init = ProcFrom<InitCommonControlsExFn>(commonControls_.get(), "InitCommonControlsEx");
  if (init == nullptr) throw Exception(L"Cannot load the common controls");
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
  init(&controls);
  RegisterFormClass();
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
  TForm& created = *form;
  forms_.push_back(std::move(form));
  if (mainForm_ == nullptr) mainForm_ = &created;
  created.AfterConstruction();
}

int TApplication::Run() {
  if (mainForm_ == nullptr) return 0;
  mainForm_->Show();
  MSG message{};
  while (!terminated_) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) return 1;
    Dispatch(message);
  }
  return static_cast<int>(message.wParam);
}

void TApplication::ProcessMessages() {
  MSG message{};
  while (!terminated_ && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) Dispatch(message);
}

void TApplication::Dispatch(MSG& message) {
  if (message.message == WM_QUIT) {
    terminated_ = true;
    return;
  }
  for (const auto& form : forms_) {
    if (form->PreTranslateMessage(message)) return;
  }
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

void TApplication::Terminate() noexcept { ::PostQuitMessage(0); }

HWND TApplication::DialogOwner() const noexcept {
  if (mainForm_ != nullptr && ::IsWindowVisible(mainForm_->Handle())) return mainForm_->Handle();
  return nullptr;
}

namespace {
// With no window on screen yet (start-up), the box is task-modal so that it
// still blocks the whole program.
UINT OwnerFlags(HWND owner) noexcept { return owner == nullptr ? MB_TASKMODAL : MB_APPLMODAL; }

std::wstring Widen(std::string_view text) {
  std::wstring wide;
  for (const char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}
}  // namespace

void TApplication::ShowException(const std::wstring& message) noexcept {
  const HWND owner = DialogOwner();
  try {
    ::MessageBoxW(owner, ErrorDisplayText(message).c_str(), title_.c_str(), MB_OK | MB_ICONERROR | OwnerFlags(owner));
  } catch (...) {
    // Out of memory while building the text: there is nothing better to show.
    ::MessageBoxW(owner, L"Out of memory", title_.c_str(), MB_OK | MB_ICONERROR | OwnerFlags(owner));
  }
}

void TApplication::HandleException() noexcept {
  try {
    throw;
  } catch (const Exception& error) {
    ShowException(error.Message());
  } catch (const std::exception& error) {
    try {
      ShowException(Widen(error.what()));
    } catch (...) {
      ShowException(L"Out of memory");
    }
  } catch (...) {
    ShowException(L"Unknown error");
  }
}

void ShowMessage(const std::wstring& text) {
  TApplication& application = Application();
  const HWND owner = application.DialogOwner();
  ::MessageBoxW(owner, text.c_str(), application.Title().c_str(), MB_OK | OwnerFlags(owner));
}

}  // namespace sorvane::platform
