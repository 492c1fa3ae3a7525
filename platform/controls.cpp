#include "platform/controls.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>

#include "platform/application.h"
#include "platform/exception.h"
#include "platform/system_library.h"

namespace sorvane::platform {

namespace {

constexpr const wchar_t* controlProperty = L"Sorvane.Control";
constexpr const wchar_t* formClassName = L"Sorvane.Form";

// Our controls never use IDOK or IDCANCEL, so Enter and Escape reach no button
// through the dialog manager by accident.
constexpr int firstControlId = 1000;

int NextControlId() noexcept {
  static int id = firstControlId;
  return id++;
}

// GetKeyState's high bit: the key is down.
constexpr int keyDown = 0x8000;

HINSTANCE Instance() noexcept { return ::GetModuleHandleW(nullptr); }

using EnableThemeDialogTextureFn = HRESULT(WINAPI*)(HWND, DWORD);
using SetDialogDpiChangeBehaviorFn = BOOL(WINAPI*)(HWND, int, int);

// Without the theme library pages simply stay unthemed.
void EnableTabTexture(HMODULE uxtheme, HWND page) noexcept {
  constexpr DWORD etdtEnableTab = 0x00000006;  // ETDT_ENABLE | ETDT_USETABTEXTURE
  if (const auto enable = ProcFrom<EnableThemeDialogTextureFn>(uxtheme, "EnableThemeDialogTexture")) {
    enable(page, etdtEnableTab);
  }
}

// Windows 10 rescales dialogs on its own when the DPI changes; the form lays
// out its pages itself from the design, so the dialog manager must stay out.
void DisableDialogDpiScaling(HWND page) noexcept {
  constexpr int ddcDisableAll = 0x0001;
  const auto set = User32Proc<SetDialogDpiChangeBehaviorFn>("SetDialogDpiChangeBehavior");
  if (set != nullptr) set(page, ddcDisableAll, ddcDisableAll);
}

}  // namespace

// ---- TWinControl ----

bool TWinControl::Enabled() const noexcept { return ::IsWindowEnabled(Handle()) != FALSE; }

void TWinControl::SetEnabled(bool enabled) {
  // A disabled window keeps no useful focus: hand it on first, as a dialog
  // does, so the keyboard is never left with nowhere to go.
  if (!enabled && ::GetFocus() == Handle()) {
    TWinControl* root = FromHandle(::GetAncestor(Handle(), GA_ROOT));
    if (TForm* form = root != nullptr ? root->AsForm() : nullptr) form->SelectNext(false);
  }
  ::EnableWindow(Handle(), enabled ? TRUE : FALSE);
}

std::wstring TWinControl::Caption() const {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(Handle())) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(Handle(), text.data(), static_cast<int>(text.size()))));
  return text;
}

void TWinControl::SetCaption(const std::wstring& caption) noexcept { ::SetWindowTextW(Handle(), caption.c_str()); }

void TWinControl::SetBounds(const RECT& bounds) noexcept {
  ::SetWindowPos(Handle(), nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// A window that is not on screen is drawn when it is shown: redrawn now, it
// would only be invalidated for nothing.
void TWinControl::SetFont(HFONT font) noexcept {
  ::SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font), ::IsWindowVisible(Handle()));
}

void TWinControl::SetFocus() noexcept { ::SetFocus(Handle()); }

bool TWinControl::CanFocus() const noexcept {
  return ::IsWindowVisible(Handle()) && ::IsWindowEnabled(Handle()) &&
         (::GetWindowLongPtrW(Handle(), GWL_STYLE) & WS_TABSTOP) != 0;
}

TWinControl* TWinControl::FromHandle(HWND window) noexcept {
  return window == nullptr ? nullptr : static_cast<TWinControl*>(::GetPropW(window, controlProperty));
}

void TWinControl::Create(const wchar_t* windowClass, DWORD style, DWORD exStyle, HWND parent,
                         const std::wstring& caption, const Placement& placement) {
  const auto id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId()));
  const RECT& at = placement.bounds;
  const HWND window =
      ::CreateWindowExW(exStyle, windowClass, caption.c_str(), style | WS_CHILD | WS_VISIBLE, at.left, at.top,
                        at.right - at.left, at.bottom - at.top, parent, id, Instance(), nullptr);
  if (window == nullptr) throw Exception(L"Cannot create a window of class " + std::wstring(windowClass));
  Attach(window);
  if (placement.font != nullptr) SetFont(placement.font);
}

void TWinControl::Attach(HWND window) noexcept {
  window_.reset(window);
  ::SetPropW(window, controlProperty, this);
}

void TWinControl::Detach() noexcept {
  ::RemovePropW(window_.get(), controlProperty);
  static_cast<void>(window_.release());
}

TWinControl::~TWinControl() {
  // The form destroyed the window and let go of it before its controls die;
  // a form whose destructor forgot would leave its window routing to dead
  // controls. Only while a form's constructor fails do its controls die
  // with their windows still theirs.
  assert((!window_ || std::uncaught_exceptions() > 0) && "the form detaches its controls before they die");
  if (window_) ::RemovePropW(window_.get(), controlProperty);
}

void RouteCommand(HWND parent, WPARAM wParam, LPARAM lParam) {
  // Any window can name any window in lParam; only a child of ours, made on
  // this thread, carries a control object of ours.
  const auto source = reinterpret_cast<HWND>(lParam);
  if (::GetAncestor(source, GA_PARENT) != parent) return;
  if (::GetWindowThreadProcessId(source, nullptr) != ::GetCurrentThreadId()) return;
  if (TWinControl* control = TWinControl::FromHandle(source)) control->Notify(HIWORD(wParam));
}

// ---- TButton ----

TButton::TButton(TWinControl& parent, const std::wstring& caption, const Placement& placement) {
  Create(WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, 0, parent.Handle(), caption, placement);
}

void TButton::Click() {
  if (Enabled() && OnClick) OnClick();
}

void TButton::Notify(WORD code) {
  if (code == BN_CLICKED) Click();
}

// ---- TCheckBox ----

// BS_CHECKBOX rather than BS_AUTOCHECKBOX: the state changes in one place,
// SetChecked, so a user's click and a change from code fire the same event.
TCheckBox::TCheckBox(TWinControl& parent, const std::wstring& caption, const Placement& placement) {
  Create(WC_BUTTONW, BS_CHECKBOX | WS_TABSTOP, 0, parent.Handle(), caption, placement);
}

bool TCheckBox::Checked() const noexcept { return ::SendMessageW(Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED; }

void TCheckBox::SetChecked(bool checked) {
  if (checked == Checked()) return;
  ::SendMessageW(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  if (OnClick) OnClick();
}

void TCheckBox::Notify(WORD code) {
  if (code == BN_CLICKED) SetChecked(!Checked());
}

// ---- TLabel ----

// SS_NOTIFY makes the label hit-testable, so its parent can give it a cursor.
TLabel::TLabel(TWinControl& parent, const std::wstring& caption, const Placement& placement) {
  Create(WC_STATICW, SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 0, parent.Handle(), caption, placement);
}

// ---- TPageControl ----

// Clipping its children keeps the tab control from painting over its pages.
TPageControl::TPageControl(TWinControl& parent, const Placement& placement) {
  Create(WC_TABCONTROLW, WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, parent.Handle(), L"", placement);
}

RECT TPageControl::PageArea() const noexcept {
  RECT area{};
  ::GetClientRect(Handle(), &area);
  ::SendMessageW(Handle(), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  return area;
}

void TPageControl::AddPage(TTabSheet& page) {
  std::wstring caption = page.Caption();
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = caption.data();
  ::SendMessageW(Handle(), TCM_INSERTITEMW, pages_.size(), reinterpret_cast<LPARAM>(&item));
  pages_.push_back(&page);
}

// ---- TTabSheet ----

namespace {
// An empty child dialog: DS_CONTROL lets the keyboard move in and out of it.
struct alignas(DWORD) EmptyChildDialog {
  DLGTEMPLATE header{WS_CHILD | WS_VISIBLE | DS_CONTROL, 0, 0, 0, 0, 0, 0};
  std::array<WORD, 3> menuClassTitle{};  // none of each
};
}  // namespace

TTabSheet::TTabSheet(TPageControl& pageControl, const std::wstring& caption, HFONT font)
    : pageControl_(pageControl), uxtheme_(LoadSystemLibrary(L"uxtheme.dll")) {
  static const EmptyChildDialog pageTemplate;
  const HWND window =
      ::CreateDialogIndirectParamW(Instance(), &pageTemplate.header, pageControl.Handle(), &TTabSheet::DialogProc, 0);
  if (window == nullptr) throw Exception(L"Cannot create a tab page");
  Attach(window);
  SetCaption(caption);
  EnableTabTexture(uxtheme_.get(), window);
  DisableDialogDpiScaling(window);
  if (font != nullptr) SetFont(font);
  // The tab's row, with this page's caption in the page control's font,
  // decides the page area.
  pageControl.AddPage(*this);
  SetBounds(pageControl.PageArea());
}

INT_PTR CALLBACK TTabSheet::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_COMMAND) return FALSE;
  try {
    RouteCommand(window, wParam, lParam);
  } catch (...) {
    Application().HandleException();
  }
  return TRUE;
}

// ---- TForm ----

void RegisterFormClass() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TForm::WindowProc;
  windowClass.hInstance = Instance();
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // No class icon: a dialog frame shows none in its caption (Wine draws a
  // class icon even there). The shell still shows the executable's own icon.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = formClassName;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw Exception(L"Cannot register the window class");
  }
}

// The window reaches nothing of the object yet: the derived form's members
// are still to be built, and any of them may fail.
TForm::TForm(const std::wstring& caption, DWORD style, DWORD exStyle) {
  const HWND window = ::CreateWindowExW(exStyle, formClassName, caption.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, Instance(), nullptr);
  if (window == nullptr) throw Exception(L"Cannot create the main window");
  Attach(window);
}

void TForm::AfterConstruction() noexcept {
  ::SetWindowLongPtrW(Handle(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  DoCreate();
}

TForm::~TForm() { DestroyHandle(); }

BOOL CALLBACK TForm::DetachControl(HWND child, LPARAM /*unused*/) {
  if (TWinControl* control = FromHandle(child)) control->Detach();
  return TRUE;
}

void TForm::DestroyHandle() noexcept {
  const HWND window = Handle();
  if (window == nullptr) return;
  // Messages sent while the window goes (focus, activation) must not reach an
  // object that is being destroyed.
  ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  ::EnumChildWindows(window, &DetachControl, 0);
  Detach();
  ::DestroyWindow(window);
}

void TForm::Show() noexcept {
  ::ShowWindow(Handle(), SW_SHOWDEFAULT);
  ::UpdateWindow(Handle());
}

void TForm::Close() {
  ::ShowWindow(Handle(), SW_HIDE);
  if (Application().MainForm() == this) Application().Terminate();
}

void TForm::DoCreate() noexcept {
  try {
    FormCreate();
  } catch (...) {
    Application().HandleException();
  }
}

bool TForm::PreTranslateMessage(MSG& message) {
  if (message.hwnd != Handle() && !::IsChild(Handle(), message.hwnd)) return false;
  if (message.message == WM_KEYDOWN && message.wParam == VK_TAB && (::GetKeyState(VK_CONTROL) & keyDown) == 0) {
    SelectNext((::GetKeyState(VK_SHIFT) & keyDown) != 0);
    return true;
  }
  return ::IsDialogMessageW(Handle(), &message) != FALSE;
}

void TForm::SelectNext(bool backwards) {
  std::vector<TWinControl*> order = TabOrder();
  order.erase(std::remove_if(order.begin(), order.end(), [](const TWinControl* c) { return !c->CanFocus(); }),
              order.end());
  if (order.empty()) return;
  const HWND focus = ::GetFocus();
  const auto current =
      std::find_if(order.begin(), order.end(), [focus](const TWinControl* c) { return c->Handle() == focus; });
  std::size_t next = 0;
  if (current != order.end()) {
    const std::size_t at = static_cast<std::size_t>(current - order.begin());
    next = backwards ? (at + order.size() - 1) % order.size() : (at + 1) % order.size();
  } else if (backwards) {
    next = order.size() - 1;
  }
  // The keyboard is in use now: show focus rectangles from here on.
  ::SendMessageW(Handle(), WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
  order[next]->SetFocus();
}

void TForm::RestoreFocus() noexcept {
  if (lastFocus_ != nullptr && ::IsWindow(lastFocus_) && ::IsChild(Handle(), lastFocus_) &&
      ::IsWindowEnabled(lastFocus_)) {
    ::SetFocus(lastFocus_);
    return;
  }
  for (TWinControl* control : TabOrder()) {
    if (control->CanFocus()) {
      control->SetFocus();
      return;
    }
  }
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Set once the form is fully built (AfterConstruction), cleared before it
  // goes (DestroyHandle).
  auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr || form->Handle() != window) return ::DefWindowProcW(window, message, wParam, lParam);
  try {
    return form->HandleMessage(message, wParam, lParam);
  } catch (...) {
    Application().HandleException();
    return 0;
  }
}

LRESULT TForm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) {
        RouteCommand(Handle(), wParam, lParam);
      } else if (LOWORD(wParam) == IDOK) {
        // Enter from the dialog manager: it presses the focused button only.
        if (TWinControl* focused = FromHandle(::GetFocus())) focused->EnterPressed();
      }
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        const HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(Handle(), focus)) lastFocus_ = focus;
      } else if (::IsWindowVisible(Handle())) {
        RestoreFocus();
      }
      return 0;
    case WM_SETFOCUS:
      RestoreFocus();
      return 0;
    case WM_SETCURSOR:
      if (const HCURSOR cursor = ControlCursor(reinterpret_cast<HWND>(wParam)); cursor != nullptr) {
        ::SetCursor(cursor);
        return TRUE;
      }
      break;
    case WM_GETDPISCALEDSIZE:
      if (const std::optional<SIZE> frame = DpiScaledSize(static_cast<UINT>(wParam))) {
        *reinterpret_cast<SIZE*>(lParam) = *frame;
        return TRUE;
      }
      return FALSE;
    case WM_DPICHANGED:
      DpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(Handle(), message, wParam, lParam);
}

}  // namespace sorvane::platform
