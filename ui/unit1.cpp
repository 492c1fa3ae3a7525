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

DesignAt DesignFor(UINT dpi) {
  const int height = ScaledFontHeight(static_cast<int>(dpi));
  DesignAt at{dpi, platform::CreateUiFont(FontFace, height, false), platform::CreateUiFont(FontFace, height, true), {}};
  at.scaled = ScaleDesign(platform::TextHeight(at.font.get()));
  return at;
}

HFONT FontOf(const DesignAt& at, const ControlDesign& design) noexcept {
  return design.font == FontStyle::Underline ? at.underlined.get() : at.font.get();
}

// Labels size themselves to their text, as they did where the design was
// drawn: a font that runs wider here must not cut a word off.
RECT BoundsOf(const DesignAt& at, const ControlDesign& design) {
  const DesignRect& b = at.scaled.bounds[design.id];
  int width = b.width;
  if (design.kind == ControlKind::Label) {
    width = std::max(width, platform::TextWidth(FontOf(at, design), design.caption));
  }
  return {b.left, b.top, b.left + width, b.top + b.height};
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
      design_(DesignFor(platform::WindowDpi(Handle()))),
      registry_(registry),
      Label1(*this, CaptionOf(Label1Id), Placed(Label1Id)),
      Button1(*this, CaptionOf(Button1Id), Placed(Button1Id)),
      Button2(*this, CaptionOf(Button2Id), Placed(Button2Id)),
      PageControl1(*this, Placed(PageControl1Id)),
      TabSheet1(PageControl1, CaptionOf(TabSheet1Id), FontOf(design_, Design[TabSheet1Id])),
      Label2(TabSheet1, CaptionOf(Label2Id), Placed(Label2Id)),
      CheckBox1(TabSheet1, CaptionOf(CheckBox1Id), Placed(CheckBox1Id)),
      CheckBox2(TabSheet1, CaptionOf(CheckBox2Id), Placed(CheckBox2Id)),
      CheckBox3(TabSheet1, CaptionOf(CheckBox3Id), Placed(CheckBox3Id)),
      CheckBox4(TabSheet1, CaptionOf(CheckBox4Id), Placed(CheckBox4Id)),
      CheckBox5(TabSheet1, CaptionOf(CheckBox5Id), Placed(CheckBox5Id)),
      CheckBox6(TabSheet1, CaptionOf(CheckBox6Id), Placed(CheckBox6Id)),
      CheckBox7(TabSheet1, CaptionOf(CheckBox7Id), Placed(CheckBox7Id)),
      Button3(*this, CaptionOf(Button3Id), Placed(Button3Id)),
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
  platform::SetClientSize(Handle(), {design_.scaled.clientWidth, design_.scaled.clientHeight}, design_.dpi);
}

// The window and its children go first, while every control object still
// exists: destroying a focused box would otherwise hand the focus to a form
// whose controls are half gone.
TForm1::~TForm1() { DestroyHandle(); }

// Made in place from the design at the screen's resolution: nothing is
// moved or re-fonted after it is made.
platform::Placement TForm1::Placed(ControlId id) const {
  return {BoundsOf(design_, Design[id]), FontOf(design_, Design[id])};
}

void TForm1::LayOut(UINT dpi, const RECT& suggested) {
  DesignAt at = DesignFor(dpi);
  // Windows asked for this size first (DpiScaledSize) and suggests a
  // rectangle of exactly that size; a window that took another size near a
  // monitor's edge could end up on the other monitor and flip back.
  platform::SetWindowRect(Handle(), suggested);

  // Parents come before their children in the design, so a page is placed
  // after its page control has its final size.
  for (const ControlDesign& design : Design) {
    platform::TWinControl& control = Control(design.id);
    control.SetFont(FontOf(at, design));
    if (design.kind == ControlKind::TabSheet) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the design's kind says it is a TTabSheet
      control.SetBounds(static_cast<TTabSheet&>(control).PageControl().PageArea());
    } else {
      control.SetBounds(BoundsOf(at, design));
    }
  }
  // The controls hold the new fonts now; the old ones can go.
  design_ = std::move(at);
}

std::optional<SIZE> TForm1::DpiScaledSize(UINT dpi) {
  const DesignAt at = DesignFor(dpi);
  return platform::FrameSize(Handle(), {at.scaled.clientWidth, at.scaled.clientHeight}, dpi);
}

void TForm1::DpiChanged(UINT dpi, const RECT& suggested) { LayOut(dpi, suggested); }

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
