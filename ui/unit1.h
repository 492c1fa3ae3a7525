// The program's one window: seven drive options on a tab page, Apply, Default
// and Close. Apply's enabled state is the "something to apply" flag.
#pragma once

#include <array>
#include <vector>

#include "platform/controls.h"
#include "platform/display.h"
#include "policy/drive_mask.h"
#include "ui/design.h"

namespace sorvane::ui {

using platform::TButton;
using platform::TCheckBox;
using platform::TLabel;
using platform::TPageControl;
using platform::TTabSheet;

class TForm1 : public platform::TForm {
 public:
  TForm1();

 private:
  // Declared before the controls that use them, so they outlive them.
  platform::UniqueHfont font_;
  platform::UniqueHfont underlinedFont_;

 public:
  TButton Button1;  // Apply
  TButton Button2;  // Close
  TLabel Label1;
  TPageControl PageControl1;
  TTabSheet TabSheet1;
  TCheckBox CheckBox1;
  TCheckBox CheckBox2;
  TCheckBox CheckBox3;
  TCheckBox CheckBox4;
  TCheckBox CheckBox5;
  TCheckBox CheckBox6;
  TCheckBox CheckBox7;  // all kinds of drives
  TButton Button3;      // Default
  TLabel Label2;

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

  platform::TWinControl& Control(ControlId id) const noexcept { return *controls_[id]; }

 protected:
  std::vector<platform::TWinControl*> TabOrder() override;
  HCURSOR ControlCursor(HWND control) override;
  void DpiChanged(UINT dpi, const RECT& suggested) override;

 private:
  void OptionBoxClick(const TCheckBox& box);
  void LayOut(UINT dpi, const RECT* suggested);

  std::array<platform::TWinControl*, ControlCount> controls_;
  std::array<TCheckBox*, OptionBoxes.size()> optionBoxes_;
};

}  // namespace sorvane::ui
