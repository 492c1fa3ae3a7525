// The main window's design as data: every control's kind, parent, place,
// keyboard order and caption at 120 pixels per inch, and the rule that scales
// it to the screen. Pure: no Windows dependency, tested natively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane::ui {

// In the order in which the window creates its controls.
enum ControlId : std::uint8_t {
  Label1Id,
  Button1Id,
  Button2Id,
  PageControl1Id,
  TabSheet1Id,
  Label2Id,
  CheckBox1Id,
  CheckBox2Id,
  CheckBox3Id,
  CheckBox4Id,
  CheckBox5Id,
  CheckBox6Id,
  CheckBox7Id,
  Button3Id,
  ControlCount,
  FormId = ControlCount,  // as a parent: the window's client area
};

enum class ControlKind : std::uint8_t { Label, Button, CheckBox, PageControl, TabSheet };
enum class FontStyle : std::uint8_t { Regular, Underline };

struct DesignRect {
  int left, top, width, height;
  friend bool operator==(const DesignRect&, const DesignRect&) = default;
};

inline constexpr int NoTabStop = -1;

struct ControlDesign {
  ControlId id;
  ControlKind kind;
  ControlId parent;
  DesignRect bounds;  // in the parent's client area; a tab page fills its page control instead
  int tabOrder;       // among its siblings; NoTabStop for labels
  const wchar_t* caption;
  FontStyle font;
  bool handCursor;
};

inline constexpr const wchar_t* FormCaption = L"Sorvane/Autoplay";
inline constexpr const wchar_t* FontFace = L"Tahoma";
inline constexpr int DesignDpi = 120;
inline constexpr int DesignFontHeight = -13;  // pixels at DesignDpi
inline constexpr int DesignTextHeight = 16;   // what that font measures at DesignDpi
inline constexpr int DesignClientWidth = 524;
inline constexpr int DesignClientHeight = 367;

// Said on the tab page after every change and after a successful Apply.
inline constexpr const wchar_t* RestartNotice = L"You must restart your computer to apply these changes.";

inline constexpr std::array<ControlDesign, ControlCount> Design{{
    {Label1Id,
     ControlKind::Label,
     FormId,
     {16, 331, 146, 16},
     NoTabStop,
     L"www.sorvane.example",
     FontStyle::Underline,
     true},
    {Button1Id, ControlKind::Button, FormId, {263, 328, 75, 25}, 1, L"Apply", FontStyle::Regular, false},
    {Button2Id, ControlKind::Button, FormId, {433, 328, 75, 25}, 3, L"Close", FontStyle::Regular, false},
    {PageControl1Id, ControlKind::PageControl, FormId, {16, 16, 492, 297}, 0, L"", FontStyle::Regular, false},
    {TabSheet1Id, ControlKind::TabSheet, PageControl1Id, {0, 0, 0, 0}, 0, L"Sorvane", FontStyle::Regular, false},
    {Label2Id,
     ControlKind::Label,
     TabSheet1Id,
     {40, 234, 321, 16},
     NoTabStop,
     RestartNotice,
     FontStyle::Regular,
     false},
    // The trailing blanks and the double blank are the captions as they have always read.
    {CheckBox1Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 20, 337, 17},
     0,
     L"Disables AutoRun on drives of unknown type ",
     FontStyle::Regular,
     false},
    {CheckBox2Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 48, 337, 17},
     1,
     L"Disables AutoRun on removable drives (USB)",
     FontStyle::Regular,
     false},
    {CheckBox3Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 76, 337, 17},
     2,
     L"Disables AutoRun on fixed drives  (HDD)",
     FontStyle::Regular,
     false},
    {CheckBox4Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 105, 337, 17},
     3,
     L"Disables AutoRun on network drives ",
     FontStyle::Regular,
     false},
    {CheckBox5Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 133, 337, 17},
     4,
     L"Disables AutoRun on CD-ROM drives (CD/DVD)",
     FontStyle::Regular,
     false},
    {CheckBox6Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 161, 337, 17},
     5,
     L"Disables AutoRun on RAM disks ",
     FontStyle::Regular,
     false},
    {CheckBox7Id,
     ControlKind::CheckBox,
     TabSheet1Id,
     {16, 190, 337, 17},
     6,
     L"Disables AutoRun on all kinds of drives ",
     FontStyle::Regular,
     false},
    {Button3Id, ControlKind::Button, FormId, {348, 328, 75, 25}, 2, L"Default", FontStyle::Regular, false},
}};

// The check boxes in option order, as the drive mask numbers them.
inline constexpr std::array<ControlId, 7> OptionBoxes{CheckBox1Id, CheckBox2Id, CheckBox3Id, CheckBox4Id,
                                                      CheckBox5Id, CheckBox6Id, CheckBox7Id};

// a * b / c rounded to the nearest integer, halves away from zero, as
// Windows' MulDiv does; the design has always been scaled with it.
int MulDivRound(int a, int b, int c) noexcept;

// The font height in pixels for the screen's pixels per inch.
int ScaledFontHeight(int dpi) noexcept;

struct ScaledDesign {
  int clientWidth = 0;
  int clientHeight = 0;
  std::array<DesignRect, ControlCount> bounds{};
};

// Every place and size, and the client area, scaled by the text height that
// the scaled font measures on this screen against the design's 16.
ScaledDesign ScaleDesign(int textHeight) noexcept;

// The controls that the Tab key visits, in order: each container's own place
// first, then what it holds.
std::vector<ControlId> TabSequence();

}  // namespace sorvane::ui
