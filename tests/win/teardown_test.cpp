// How the window goes away, and whom it listens to while it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "window_fixture.h"

namespace sorvane::testing {
namespace {

// Every message sent to a window of the test's thread, in order, as
// WH_CALLWNDPROC sees it before the window procedure runs.
class SentMessages {
 public:
  SentMessages() : hook_(::SetWindowsHookExW(WH_CALLWNDPROC, &SentMessages::Record, nullptr, ::GetCurrentThreadId())) {
    if (!hook_) ADD_FAILURE() << "SetWindowsHookExW(WH_CALLWNDPROC) failed with error " << ::GetLastError();
    current_ = this;
  }
  SentMessages(const SentMessages&) = delete;
  SentMessages& operator=(const SentMessages&) = delete;
  ~SentMessages() { current_ = nullptr; }

  struct Sent {
    HWND window;
    UINT message;
  };
  const std::vector<Sent>& Log() const { return log_; }

 private:
  static LRESULT CALLBACK Record(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && current_ != nullptr) {
      const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
      current_->log_.push_back({sent->hwnd, sent->message});
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
  }

  static inline SentMessages* current_ = nullptr;
  UniqueHhook hook_;
  std::vector<Sent> log_;
};

class Teardown : public WindowTest {};

// Destroying a focused control hands the focus to its form; if the form's
// window outlived its control objects, the form would then walk controls that
// are already gone. The window must go as a whole, form first, before any
// control object dies, and nothing but its own destruction may reach it then.
TEST_F(Teardown, TheWindowGoesBeforeAnyControlWithTheFocusOnABox) {
  application.Initialize();
  auto owned = std::make_unique<ui::TForm1>();
  ui::TForm1& window = *owned;
  window.AfterConstruction();
  window.Show();
  window.CheckBox3.SetFocus();
  Pump();
  ASSERT_EQ(::GetFocus(), window.CheckBox3.Handle()) << "the box to destroy holds the focus";

  const HWND formWindow = window.Handle();
  std::vector<HWND> controls;
  for (int id = 0; id < ui::ControlCount; ++id)
    controls.push_back(window.Control(static_cast<ui::ControlId>(id)).Handle());

  std::vector<SentMessages::Sent> log;
  {
    const SentMessages sent;
    owned.reset();
    log = sent.Log();
  }
  EXPECT_FALSE(::IsWindow(formWindow)) << "the form's window is destroyed with the object";

  const auto isControl = [&controls](HWND h) {
    return std::find(controls.begin(), controls.end(), h) != controls.end();
  };
  std::size_t formDestroyed = log.size();
  std::size_t firstControlDestroyed = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].message != WM_DESTROY) continue;
    if (log[i].window == formWindow && formDestroyed == log.size()) formDestroyed = i;
    if (isControl(log[i].window) && firstControlDestroyed == log.size()) firstControlDestroyed = i;
  }
  ASSERT_LT(formDestroyed, log.size()) << "the form's window received no WM_DESTROY";
  EXPECT_LT(formDestroyed, firstControlDestroyed) << "expected the form's WM_DESTROY (message " << formDestroyed
                                                  << ") before any control's (message " << firstControlDestroyed << ")";
  const auto reached =
      std::find_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(firstControlDestroyed, formDestroyed)),
                   log.begin() + static_cast<std::ptrdiff_t>(formDestroyed),
                   [formWindow](const SentMessages::Sent& s) { return s.window == formWindow; });
  EXPECT_TRUE(reached == log.begin() + static_cast<std::ptrdiff_t>(formDestroyed))
      << "expected nothing to reach the form once a control's window was gone; message 0x" << std::hex
      << reached->message << " did";
}

// Refuses to create a window of a class on the test's thread once `allowed`
// of them have been made, as Windows refuses one when it runs out of window
// handles: the control's constructor then fails as it would in the field.
class RefuseWindow {
 public:
  RefuseWindow(const wchar_t* windowClass, int allowed)
      : hook_(::SetWindowsHookExW(WH_CBT, &RefuseWindow::Decide, nullptr, ::GetCurrentThreadId())) {
    if (!hook_) ADD_FAILURE() << "SetWindowsHookExW(WH_CBT) failed with error " << ::GetLastError();
    windowClass_ = windowClass;
    allowed_ = allowed;
  }
  RefuseWindow(const RefuseWindow&) = delete;
  RefuseWindow& operator=(const RefuseWindow&) = delete;
  ~RefuseWindow() { windowClass_ = nullptr; }

 private:
  static LRESULT CALLBACK Decide(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && windowClass_ != nullptr) {
      std::array<wchar_t, 64> name{};
      ::GetClassNameW(reinterpret_cast<HWND>(wParam), name.data(), static_cast<int>(name.size()));
      if (::lstrcmpiW(name.data(), windowClass_) == 0 && allowed_-- == 0) {
        windowClass_ = nullptr;
        return 1;
      }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
  }

  static inline const wchar_t* windowClass_ = nullptr;
  static inline int allowed_ = 0;
  UniqueHhook hook_;
};

// A form that fails in the middle of building its controls. Before the
// failing one it is shown with the focus on its first control, so that the
// first control's window, when it goes, hands the focus to the form: the
// very message that would make a form walk its controls. Every way a
// message could reach the form object is recorded, with how many messages
// the hook had seen by then.
class HalfBuiltForm final : public platform::TForm {
 public:
  struct Reached {
    const char* how;
    std::size_t messagesSeen;
  };

  HalfBuiltForm(const SentMessages& sent, std::vector<Reached>& reached, HWND& window)
      : TForm(L"Half built", WS_OVERLAPPEDWINDOW, 0),
        sent_(sent),
        reached_(reached),
        first(*this, L"First"),
        second(*this, L"Second"),
        shown_(*this, first, window),
        refused(*this, L"Refused") {}
  ~HalfBuiltForm() override { DestroyHandle(); }

 protected:
  void FormCreate() override { Record("FormCreate"); }
  std::vector<platform::TWinControl*> TabOrder() override {
    Record("TabOrder");
    return {};
  }
  HCURSOR ControlCursor(HWND /*control*/) override {
    Record("ControlCursor");
    return nullptr;
  }
  std::optional<SIZE> DpiScaledSize(UINT /*dpi*/) override {
    Record("DpiScaledSize");
    return std::nullopt;
  }
  void DpiChanged(UINT /*dpi*/, const RECT& /*suggested*/) override { Record("DpiChanged"); }

 private:
  void Record(const char* how) { reached_.push_back({how, sent_.Log().size()}); }

  struct ShownWithFocus {
    ShownWithFocus(platform::TForm& form, platform::TWinControl& focus, HWND& window) {
      window = form.Handle();
      ::ShowWindow(form.Handle(), SW_SHOW);
      focus.SetFocus();
    }
  };

  const SentMessages& sent_;
  std::vector<Reached>& reached_;

 public:
  platform::TButton first;
  platform::TCheckBox second;

 private:
  ShownWithFocus shown_;

 public:
  platform::TCheckBox refused;
};

// A form whose constructor fails must leave nothing that leads to it: its
// window routes no message to the half-built object, while it is shown, while
// the controls built so far die, or while it goes itself, and it is destroyed.
TEST_F(Teardown, AFormWhoseControlCannotBeBuiltIsNeverReachedAndItsWindowGoes) {
  application.Initialize();
  std::vector<HalfBuiltForm::Reached> reached;
  std::vector<SentMessages::Sent> log;
  HWND formWindow = nullptr;
  bool failed = false;
  {
    const SentMessages sent;
    // The button and the first check box are made; the second check box,
    // the third window of the class, is refused.
    const RefuseWindow refuse(L"Button", 2);
    try {
      const HalfBuiltForm halfBuilt(sent, reached, formWindow);
    } catch (const platform::Exception& error) {
      failed = true;
      EXPECT_EQ(error.Message(), L"Cannot create a window of class Button");
    }
    log = sent.Log();
  }
  ASSERT_TRUE(failed) << "expected the form's constructor to fail when its check box cannot be created";
  ASSERT_NE(formWindow, nullptr) << "expected the form to be shown before its check box failed";

  const auto sentToForm = [&log, formWindow](UINT message) {
    return std::any_of(log.begin(), log.end(),
                       [&](const SentMessages::Sent& s) { return s.window == formWindow && s.message == message; });
  };
  EXPECT_TRUE(sentToForm(WM_SETFOCUS))
      << "expected the focused button's death to hand the focus to the form (WM_SETFOCUS), as the test intends";
  for (const HalfBuiltForm::Reached& r : reached) {
    const UINT last = r.messagesSeen > 0 ? log[r.messagesSeen - 1].message : 0;
    ADD_FAILURE() << "expected no message to reach the half-built form; " << r.how << " was called after message 0x"
                  << std::hex << last;
  }
  EXPECT_TRUE(sentToForm(WM_DESTROY)) << "expected the form's window to receive WM_DESTROY";
  EXPECT_FALSE(::IsWindow(formWindow)) << "expected the half-built form's window to be destroyed";
}

// A notification names its sender in lParam, and any window can send one
// naming any window. Only the receiving window's own children are heard.
struct Impostor {
  const char* name;
  bool foreignWindow;  // a window of the test's own carrying the Default button's property
};

void PrintTo(const Impostor& c, std::ostream* out) { *out << c.name; }

class Routing : public WindowTest, public ::testing::WithParamInterface<Impostor> {};

TEST_P(Routing, ANotificationFromAWindowThatIsNotAChildPressesNothing) {
  Start(0x95);
  ASSERT_EQ(Boxes(), "1101000");
  platform::UniqueHwnd foreign(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                                 ::GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(foreign);
  // The property this layer keeps its control objects under.
  ::SetPropW(foreign.get(), L"Sorvane.Control", &form->Button3);

  // The Default button's own notification, but from another window; or a
  // check box's, sent to the form instead of the page that is its parent.
  const HWND sender = GetParam().foreignWindow ? foreign.get() : form->CheckBox3.Handle();
  const auto id = static_cast<WORD>(::GetDlgCtrlID(GetParam().foreignWindow ? form->Button3.Handle() : sender));
  ::SendMessageW(form->Handle(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(sender));
  Pump();
  ::RemovePropW(foreign.get(), L"Sorvane.Control");

  EXPECT_EQ(Boxes(), "1101000") << "expected the stored boxes to stay as they were";
  EXPECT_FALSE(form->Button1.Enabled()) << "expected nothing to apply";
}

INSTANTIATE_TEST_SUITE_P(MainWindow, Routing,
                         ::testing::Values(Impostor{"ForeignWindow", true}, Impostor{"GrandchildToTheForm", false}),
                         [](const ::testing::TestParamInfo<Impostor>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sorvane::testing
