#include "ui/unit1.h"

#include <algorithm>

#include "platform/application.h"
#include "policy/policy_store.h"

namespace sorvane::ui {

namespace {

// A fixed dialog frame: caption and close box, no resizing, no minimise or
// maximise, no icon in the caption.
constexpr DWORD formStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD formExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;

const wchar_t* CaptionOf(ControlId id) noexcept { return Design[id].caption; }

// The design at one screen resolution: the fonts for it, and every place and
// size scaled by the text height those fonts measure.
struct DesignAt {
  platform::UniqueHfont font;
  platform::UniqueHfont underlined;
  ScaledDesign scaled;
};

DesignAt DesignFor(UINT dpi) {
  const int height = ScaledFontHeight(static_cast<int>(dpi));
  DesignAt at{platform::CreateUiFont(FontFace, height, false), platform::CreateUiFont(FontFace, height, true), {}};
  at.scaled = ScaleDesign(platform::TextHeight(at.font.get()));
  return at;
}

// What a dialog's system menu offers: Move and Close.
void TrimSystemMenu(HWND window) noexcept {
  const HMENU menu = ::GetSystemMenu(window, FALSE);
  for (const UINT command : {UINT{SC_RESTORE}, UINT{SC_SIZE}, UINT{SC_MINIMIZE}, UINT{SC_MAXIMIZE}}) {
    ::DeleteMenu(menu, command, MF_BYCOMMAND);
  }
}

}  // namespace

TForm1::TForm1(const platform::RegistryCalls& registry)
    : TForm(FormCaption, formStyle, formExStyle | (platform::Application().MainFormOnTaskBar() ? WS_EX_APPWINDOW : 0)),
      registry_(registry),
      Label1(*this, CaptionOf(Label1Id)),
      Button1(*this, CaptionOf(Button1Id)),
      Button2(*this, CaptionOf(Button2Id)),
      PageControl1(*this),
      TabSheet1(PageControl1, CaptionOf(TabSheet1Id)),
      Label2(TabSheet1, CaptionOf(Label2Id)),
      CheckBox1(TabSheet1, CaptionOf(CheckBox1Id)),
      CheckBox2(TabSheet1, CaptionOf(CheckBox2Id)),
      CheckBox3(TabSheet1, CaptionOf(CheckBox3Id)),
      CheckBox4(TabSheet1, CaptionOf(CheckBox4Id)),
      CheckBox5(TabSheet1, CaptionOf(CheckBox5Id)),
      CheckBox6(TabSheet1, CaptionOf(CheckBox6Id)),
      CheckBox7(TabSheet1, CaptionOf(CheckBox7Id)),
      Button3(*this, CaptionOf(Button3Id)),
      controls_{&Label1,    &Button1,   &Button2,   &PageControl1, &TabSheet1, &Label2,    &CheckBox1,
                &CheckBox2, &CheckBox3, &CheckBox4, &CheckBox5,    &CheckBox6, &CheckBox7, &Button3},
      optionBoxes_{&CheckBox1, &CheckBox2, &CheckBox3, &CheckBox4, &CheckBox5, &CheckBox6, &CheckBox7} {
  using Handler = void (TForm1::*)();
  static constexpr std::array<Handler, OptionBoxes.size()> boxHandlers{
      &TForm1::CheckBox1Click, &TForm1::CheckBox2Click, &TForm1::CheckBox3Click, &TForm1::CheckBox4Click,
      &TForm1::CheckBox5Click, &TForm1::CheckBox6Click, &TForm1::CheckBox7Click};
  for (std::size_t i = 0; i < optionBoxes_.size(); ++i) {
    optionBoxes_[i]->OnClick = [this, handler = boxHandlers[i]] { (this->*handler)(); };
  }
  Button1.OnClick = [this] { Button1Click(); };
  Button2.OnClick = [this] { Button2Click(); };
  Button3.OnClick = [this] { Button3Click(); };

  TrimSystemMenu(Handle());
  LayOut(platform::WindowDpi(Handle()), nullptr);
}

// The window and its children go first, while every control object still
// exists: destroying a focused box would otherwise hand the focus to a form
// whose controls are half gone.
TForm1::~TForm1() { DestroyHandle(); }

void TForm1::LayOut(UINT dpi, const RECT* suggested) {
  DesignAt at = DesignFor(dpi);
  if (suggested != nullptr) {
    // Windows asked for this size first (DpiScaledSize) and suggests a
    // rectangle of exactly that size; a window that took another size near a
    // monitor's edge could end up on the other monitor and flip back.
    platform::SetWindowRect(Handle(), *suggested);
  } else {
    platform::SetClientSize(Handle(), {at.scaled.clientWidth, at.scaled.clientHeight}, dpi);
  }

  // Parents come before their children in the design, so a page is placed
  // after its page control has its final size.
  for (const ControlDesign& design : Design) {
    platform::TWinControl& control = Control(design.id);
    const HFONT controlFont = design.font == FontStyle::Underline ? at.underlined.get() : at.font.get();
    control.SetFont(controlFont);
    if (design.kind == ControlKind::TabSheet) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the design's kind says it is a TTabSheet
      control.SetBounds(static_cast<TTabSheet&>(control).PageControl().PageArea());
    } else {
      const DesignRect& b = at.scaled.bounds[design.id];
      int width = b.width;
      // Labels size themselves to their text, as they did where the design
      // was drawn: a font that runs wider here must not cut a word off.
      if (design.kind == ControlKind::Label) {
        width = std::max(width, platform::TextWidth(controlFont, design.caption));
      }
      control.SetBounds({b.left, b.top, b.left + width, b.top + b.height});
    }
  }
  // The controls hold the new fonts now; the old ones can go.
  font_ = std::move(at.font);
  underlinedFont_ = std::move(at.underlined);
}

std::optional<SIZE> TForm1::DpiScaledSize(UINT dpi) {
  const DesignAt at = DesignFor(dpi);
  return platform::FrameSize(Handle(), {at.scaled.clientWidth, at.scaled.clientHeight}, dpi);
}

void TForm1::DpiChanged(UINT dpi, const RECT& suggested) { LayOut(dpi, &suggested); }

std::vector<platform::TWinControl*> TForm1::TabOrder() {
  std::vector<platform::TWinControl*> order;
  for (const ControlId id : TabSequence()) order.push_back(&Control(id));
  return order;
}

HCURSOR TForm1::ControlCursor(HWND control) {
  for (const ControlDesign& design : Design) {
    if (design.handCursor && Control(design.id).Handle() == control) return ::LoadCursorW(nullptr, IDC_HAND);
  }
  return nullptr;
}

void TForm1::FormCreate() {
  const policy::DriveMask mask = policy::LoadPolicyValue(registry_);
  SetCheckBoxesFromMask(mask);
  // Loading went through the click handlers, which enabled Apply.
  Button1.SetEnabled(false);
}

void TForm1::SetCheckBoxesFromMask(policy::DriveMask mask) {
  for (TCheckBox* box : optionBoxes_) box->SetChecked(false);
  if (mask == 0) return;
  const policy::OptionStates states = policy::CheckBoxesFromMask(mask);
  for (std::size_t i = 0; i < optionBoxes_.size(); ++i) {
    if (states[i]) optionBoxes_[i]->SetChecked(true);
  }
}

void TForm1::Button1Click() {
  policy::OptionStates states{};
  for (std::size_t i = 0; i < optionBoxes_.size(); ++i) states[i] = optionBoxes_[i]->Checked();
  if (!policy::SavePolicyValue(policy::MaskFromCheckBoxes(states), registry_)) return;
  platform::ShowMessage(L"Done. " + Label2.Caption());
  Button1.SetEnabled(false);
}

void TForm1::Button2Click() { Close(); }

void TForm1::Button3Click() { SetCheckBoxesFromMask(policy::DefaultMask); }

void TForm1::CheckBox7Click() {
  Button1.SetEnabled(true);
  if (!CheckBox7.Checked()) return;
  for (TCheckBox* box : optionBoxes_) {
    if (box != &CheckBox7) box->SetChecked(true);
  }
}

void TForm1::OptionBoxClick(const TCheckBox& box) {
  Button1.SetEnabled(true);
  if (!box.Checked() && CheckBox7.Checked()) CheckBox7.SetChecked(false);
}

void TForm1::CheckBox1Click() { OptionBoxClick(CheckBox1); }
void TForm1::CheckBox2Click() { OptionBoxClick(CheckBox2); }
void TForm1::CheckBox3Click() { OptionBoxClick(CheckBox3); }
void TForm1::CheckBox4Click() { OptionBoxClick(CheckBox4); }
void TForm1::CheckBox5Click() { OptionBoxClick(CheckBox5); }
void TForm1::CheckBox6Click() { OptionBoxClick(CheckBox6); }

}  // namespace sorvane::ui
