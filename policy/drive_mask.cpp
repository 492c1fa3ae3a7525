#include "policy/drive_mask.h"

namespace sorvane::policy {

DriveMask MaskFromCheckBoxes(const OptionStates& options) {
  // Every option's bits lie inside the low byte and "all kinds" covers the
  // whole of it, so or-ing them is the same as the assign/add/assign sequence
  // that the window historically used.
  DriveMask mask = 0;
  for (std::size_t i = 0; i < OptionCount; ++i) {
    if (options[i]) mask = static_cast<DriveMask>(mask | DriveOptions[i].bits);
  }
  return mask;
}

OptionStates CheckBoxesFromMask(DriveMask mask) {
  OptionStates states{};
  for (std::size_t i = 0; i < OptionCount; ++i) {
    const DriveMask bits = DriveOptions[i].bits;
    const DriveMask set = static_cast<DriveMask>(mask & bits);
    states[i] = DriveOptions[i].match == Match::AllBits ? set == bits : set != 0;
  }
  return states;
}

std::wstring IntToBin(unsigned value, int digits) {
  std::wstring text;
  for (int bit = digits - 1; bit >= 0; --bit) {
    const bool set = bit < 32 && ((value >> bit) & 1U) != 0;
    text.push_back(set ? L'1' : L'0');
  }
  return text;
}

}  // namespace sorvane::policy
