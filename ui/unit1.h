// The program's one window: seven drive options on a tab page, Apply, Default
// and Close. Apply's enabled state is the "something to apply" flag.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "platform/controls.h"
#include "platform/display.h"
#include "platform/registry.h"
#include "policy/drive_mask.h"
#include "ui/design.h"

namespace sorvane::ui {

using platform::TButton;
using platform::TCheckBox;
using platform::TLabel;
using platform::TPageControl;
using platform::TTabSheet;

// The design at one screen resolution: the fonts for it, and every place and
// size scaled by the text height those fonts measure.
struct DesignAt {
  UINT dpi = 0;
  platform::UniqueHfont font;
  platform::UniqueHfont underlined;
  ScaledDesign scaled;
};

class TForm1 : public platform::TForm {
 public:
  // The registry calls are the system's; tests hand in a table whose write fails.
  explicit TForm1(const platform::RegistryCalls& registry = platform::SystemRegistryCalls());
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;
  ~TForm1() override;

 private:
  // Declared before the controls, which are made in place from it and hold
  // its fonts, so that it outlives them.
  DesignAt design_;
  const platform::RegistryCalls& registry_;

 public:
  // In the design's order, which is the order they are created in: the
  // stacking order of siblings, and so the order screen readers walk them.
  TLabel Label1;
  TButton Button1;  // Apply
  TButton Button2;  // Close
  TPageControl PageControl1;
  TTabSheet TabSheet1;
  TLabel Label2;
  TCheckBox CheckBox1;
  TCheckBox CheckBox2;
  TCheckBox CheckBox3;
  TCheckBox CheckBox4;
  TCheckBox CheckBox5;
  TCheckBox CheckBox6;
  TCheckBox CheckBox7;  // all kinds of drives
  TButton Button3;      // Default

  void Button2Click();
  void FormCreate() override;
  void Button1Click();
  void CheckBox7Click();
  void CheckBox1Click();
  void CheckBox2Click();
  void CheckBox3Click();
  void CheckBox4Click();
  void CheckBox5Click();
  void CheckBox6Click();
  void Button3Click();

  // Clears every box, then checks those the mask turns on; each change passes
  // through the box's click handler.
  void SetCheckBoxesFromMask(policy::DriveMask mask);

  platform::TWinControl& Control(ControlId id) noexcept { return *controls_[id]; }
  const platform::TWinControl& Control(ControlId id) const noexcept { return *controls_[id]; }

 protected:
  std::vector<platform::TWinControl*> TabOrder() override;
  HCURSOR ControlCursor(HWND control) override;
  std::optional<SIZE> DpiScaledSize(UINT dpi) override;
  void DpiChanged(UINT dpi, const RECT& suggested) override;

 private:
  void OptionBoxClick(const TCheckBox& box);
  platform::Placement Placed(ControlId id) const;
  // At a new resolution, in the rectangle Windows suggests.
  void LayOut(UINT dpi, const RECT& suggested);

  std::array<platform::TWinControl*, ControlCount> controls_;
  std::array<TCheckBox*, OptionBoxes.size()> optionBoxes_;
};

}  // namespace sorvane::ui
