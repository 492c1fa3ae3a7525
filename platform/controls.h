// Thin owners of the standard Windows controls, behaving the way the window's
// handlers expect: a check box fires its click event whenever its state
// changes, from the user or from code, and only then.
//
// Conventions: every control object owns its window, so a form's members must
// be declared parents first. A form's window routes messages to the form
// object only once the object is fully built (AfterConstruction). A form's
// destructor destroys the form's window, and every window in it, before its
// control members die (DestroyHandle); from then on no message reaches them.
// Should a form's constructor fail, the controls built so far destroy their
// own windows as they die, and then the form's window goes: it never routed
// anything to the half-built form.
// A control's own notification (WM_COMMAND to its parent) is handed back to
// the control object, which calls its OnClick; only the parent's own children
// are heard. No handler's exception escapes a window procedure: the
// application's standard error display receives it.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace sorvane::platform {

class TForm;

// Where a control starts and the font it starts with, as a form's design
// gives them: made in place, it needs no move or font change afterwards
// (each would cost the hidden window messages and a server call under Wine,
// and the start-up a few milliseconds). Empty: at the parent's origin, with
// no size and the system font.
struct Placement {
  RECT bounds{};
  HFONT font = nullptr;
};

class TWinControl {
 public:
  TWinControl(const TWinControl&) = delete;
  TWinControl& operator=(const TWinControl&) = delete;
  virtual ~TWinControl();

  HWND Handle() const noexcept { return window_.get(); }

  bool Enabled() const noexcept;
  void SetEnabled(bool enabled);
  std::wstring Caption() const;
  void SetCaption(const std::wstring& caption) noexcept;
  void SetBounds(const RECT& bounds) noexcept;
  void SetFont(HFONT font) noexcept;
  void SetFocus() noexcept;
  // A window that can take the keyboard focus right now.
  bool CanFocus() const noexcept;

  // The control object behind a window this layer created, or null.
  static TWinControl* FromHandle(HWND window) noexcept;
  // A notification code from the control's WM_COMMAND.
  virtual void Notify(WORD /*code*/) {}
  // Enter while the control has the focus; only a button acts on it.
  virtual void EnterPressed() {}
  // The form this control is, if it is one.
  virtual TForm* AsForm() noexcept { return nullptr; }

 protected:
  TWinControl() = default;
  void Create(const wchar_t* windowClass, DWORD style, DWORD exStyle, HWND parent, const std::wstring& caption,
              const Placement& placement);
  void Attach(HWND window) noexcept;

 private:
  friend class TForm;
  // Forgets the window, which its parent is about to destroy.
  void Detach() noexcept;

  UniqueHwnd window_;
};

class TButton : public TWinControl {
 public:
  TButton(TWinControl& parent, const std::wstring& caption, const Placement& placement = {});
  std::function<void()> OnClick;
  // What a mouse click or Space does: the click event, if the button is enabled.
  void Click();
  void Notify(WORD code) override;
  void EnterPressed() override { Click(); }
};

class TCheckBox : public TWinControl {
 public:
  TCheckBox(TWinControl& parent, const std::wstring& caption, const Placement& placement = {});
  std::function<void()> OnClick;
  bool Checked() const noexcept;
  // Fires OnClick before it returns when, and only when, the state changes.
  void SetChecked(bool checked);
  void Notify(WORD code) override;
};

class TLabel : public TWinControl {
 public:
  TLabel(TWinControl& parent, const std::wstring& caption, const Placement& placement = {});
};

class TTabSheet;

class TPageControl : public TWinControl {
 public:
  explicit TPageControl(TWinControl& parent, const Placement& placement = {});
  // The area pages fill, in the page control's client coordinates.
  RECT PageArea() const noexcept;

 private:
  friend class TTabSheet;
  void AddPage(TTabSheet& page);
  std::vector<TTabSheet*> pages_;
};

// A page is a child dialog so that it is drawn with the tab's themed
// background, check box and label texts included.
class TTabSheet : public TWinControl {
 public:
  // Fills its page control's page area from the start.
  TTabSheet(TPageControl& pageControl, const std::wstring& caption, HFONT font = nullptr);
  TPageControl& PageControl() const noexcept { return pageControl_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  TPageControl& pageControl_;
  UniqueHmodule uxtheme_;
};

class TForm : public TWinControl {
 public:
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;
  ~TForm() override;

  // Hides the window; for the main form this ends the application's Run.
  void Close();
  void Show() noexcept;

  // Keyboard handling a dialog would have: Tab in the form's own order,
  // Enter on a focused button, arrows within a page. True when consumed.
  bool PreTranslateMessage(MSG& message);
  // Moves the focus as Tab (or Shift+Tab) does.
  void SelectNext(bool backwards);

  // Called once the form's constructor has returned (the application does it
  // in CreateForm): from then on the window's messages reach the form, and
  // the creation event runs. An error the event raises goes to the standard
  // error display and the form is shown regardless.
  void AfterConstruction() noexcept;

  TForm* AsForm() noexcept override { return this; }

 protected:
  TForm(const std::wstring& caption, DWORD style, DWORD exStyle);

  virtual void FormCreate() {}
  // The controls in keyboard order; containers before their contents.
  virtual std::vector<TWinControl*> TabOrder() = 0;
  // The cursor to show over a control, or null for the class cursor.
  virtual HCURSOR ControlCursor(HWND /*control*/) { return nullptr; }
  // The frame the window will have at `dpi`, asked before a resolution
  // change; none lets Windows scale the current one.
  virtual std::optional<SIZE> DpiScaledSize(UINT /*dpi*/) { return std::nullopt; }
  virtual void DpiChanged(UINT /*dpi*/, const RECT& /*suggested*/) {}

  // Unhooks the window from this object, lets every control object forget its
  // window, and destroys the window with all it holds. A form with control
  // members calls it from its destructor, before the members die.
  void DestroyHandle() noexcept;

 private:
  friend void RegisterFormClass();
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static BOOL CALLBACK DetachControl(HWND child, LPARAM unused);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void DoCreate() noexcept;
  void RestoreFocus() noexcept;

  HWND lastFocus_ = nullptr;
};

// Registers the window class that TForm windows use.
void RegisterFormClass();

// Routes a WM_COMMAND that `parent` received from a control to the control's
// object, if the control is one of `parent`'s own children.
void RouteCommand(HWND parent, WPARAM wParam, LPARAM lParam);

}  // namespace sorvane::platform
