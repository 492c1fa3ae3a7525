// The NoDriveTypeAutoRun bit mask and the seven drive options shown for it.
// Pure functions: no Windows dependency, so they are tested natively too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvane::policy {

// Inside the program the mask is 16 bits wide; only its low byte means anything.
using DriveMask = std::uint16_t;

inline constexpr DriveMask DefaultMask = 0x91;  // unknown-type and network drives

enum class Match : std::uint8_t {
  AnyBit,   // the option is on when any of its bits is set
  AllBits,  // the option is on only when every one of its bits is set
};

struct DriveOption {
  DriveMask bits;  // what the option sets when it is on
  Match match;     // how a stored mask turns the option back on
};

// In the order of the check boxes: unknown type, removable, fixed, network,
// CD-ROM, RAM disk, all kinds. Bit 1 has no option of its own: only "all kinds"
// sets it. Bits 0 and 7 are both "unknown type", so a stored 0x01 or 0x80
// comes back as 0x81 after the next save.
inline constexpr std::array<DriveOption, 7> DriveOptions{{
    {0x81, Match::AnyBit},
    {0x04, Match::AnyBit},
    {0x08, Match::AnyBit},
    {0x10, Match::AnyBit},
    {0x20, Match::AnyBit},
    {0x40, Match::AnyBit},
    {0xFF, Match::AllBits},
}};

inline constexpr std::size_t OptionCount = DriveOptions.size();
using OptionStates = std::array<bool, OptionCount>;

// Always 0..255: a saved value is computed afresh and never carries the bits
// above the low byte that a stored value may have had.
DriveMask MaskFromCheckBoxes(const OptionStates& options);

// The option states that a stored mask (cut to 16 bits) turns on.
OptionStates CheckBoxesFromMask(DriveMask mask);

// The low `digits` bits of `value` as "1"/"0", most significant first; empty
// for digits <= 0.
std::wstring IntToBin(unsigned value, int digits);

}  // namespace sorvane::policy
