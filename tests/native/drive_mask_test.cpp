#include "policy/drive_mask.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sorvane::policy {
namespace {

// The decoding as administrators' tools have always done it: spell the mask
// out as eight binary digits and look at characters. The table-driven
// implementation must agree with it on every 16-bit input.
OptionStates DecodeByDigits(DriveMask mask) {
  OptionStates states{};
  if (mask == 0) return states;
  const std::wstring t = IntToBin(mask, 8);
  const auto at = [&t](int position) { return t[static_cast<std::size_t>(position - 1)] == L'1'; };
  states[0] = at(8) || at(1);
  states[1] = at(6);
  states[2] = at(5);
  states[3] = at(4);
  states[4] = at(3);
  states[5] = at(2);
  states[6] = t == L"11111111";
  return states;
}

// And the encoding as a sequence of assignments and additions.
DriveMask EncodeBySteps(const OptionStates& o) {
  std::uint16_t mask = 0;
  if (o[0]) mask = 0x81;
  if (o[1]) mask = static_cast<std::uint16_t>(mask + 4);
  if (o[2]) mask = static_cast<std::uint16_t>(mask + 8);
  if (o[3]) mask = static_cast<std::uint16_t>(mask + 16);
  if (o[4]) mask = static_cast<std::uint16_t>(mask + 32);
  if (o[5]) mask = static_cast<std::uint16_t>(mask + 64);
  if (o[6]) mask = 0xFF;
  return mask;
}

OptionStates StatesFromBits(unsigned bits) {
  OptionStates states{};
  for (std::size_t i = 0; i < OptionCount; ++i) states[i] = ((bits >> i) & 1U) != 0;
  return states;
}

TEST(DriveMask, DecodingAgreesWithTheDigitRulesOnEverySixteenBitMask) {
  for (unsigned mask = 0; mask <= 0xFFFF; ++mask) {
    ASSERT_EQ(CheckBoxesFromMask(static_cast<DriveMask>(mask)), DecodeByDigits(static_cast<DriveMask>(mask)))
        << "mask " << mask;
  }
}

TEST(DriveMask, EncodingAgreesWithTheStepsOnEveryOptionState) {
  for (unsigned bits = 0; bits < (1U << OptionCount); ++bits) {
    const OptionStates states = StatesFromBits(bits);
    const DriveMask mask = MaskFromCheckBoxes(states);
    ASSERT_EQ(mask, EncodeBySteps(states)) << "options " << bits;
    ASSERT_LE(mask, 0xFF);
    if (states[6]) {
      ASSERT_EQ(mask, 0xFF);
    }
  }
}

// Stored values that come back unusually, and what the next save stores.
struct StoredCase {
  DriveMask stored;
  const char* checked;  // '1' per option, CheckBox1 first
  DriveMask savedAgain;
};

void PrintTo(const StoredCase& c, std::ostream* out) { *out << "stored " << c.stored; }

class StoredValues : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredValues, DecodeAndSaveAgain) {
  const StoredCase& c = GetParam();
  const OptionStates states = CheckBoxesFromMask(c.stored);
  std::string shown;
  for (const bool on : states) shown.push_back(on ? '1' : '0');
  EXPECT_EQ(shown, c.checked);
  EXPECT_EQ(MaskFromCheckBoxes(states), c.savedAgain);
}

INSTANTIATE_TEST_SUITE_P(DriveMask, StoredValues,
                         testing::Values(StoredCase{0x0000, "0000000", 0x00},      // nothing stored
                                         StoredCase{DefaultMask, "1001000", 145},  // the default
                                         StoredCase{0x0001, "1000000", 0x81},      // either half of
                                         StoredCase{0x0080, "1000000", 0x81},      // "unknown type"
                                         StoredCase{0x0002, "0000000", 0x00},      // bit 1 alone
                                         StoredCase{0x007F, "1111110", 0xFD},      // bit 7 clear
                                         StoredCase{0x00FD, "1111110", 0xFD},      // six without "all"
                                         StoredCase{0x00FF, "1111111", 0xFF},      // all kinds
                                         StoredCase{0x0100, "0000000", 0x00},      // high byte only
                                         StoredCase{0x01FF, "1111111", 0xFF},      // high byte dropped
                                         StoredCase{0x0095, "1101000", 0x95}),     // 0x81 + 4 + 16
                         [](const testing::TestParamInfo<StoredCase>& param) {
                           return "Stored" + std::to_string(param.param.stored);
                         });

TEST(DriveMask, IntToBinSpellsTheLowDigits) {
  EXPECT_EQ(IntToBin(5, 8), L"00000101");
  EXPECT_EQ(IntToBin(255, 8), L"11111111");
  EXPECT_EQ(IntToBin(0x1FF, 8), L"11111111");
  EXPECT_EQ(IntToBin(5, 3), L"101");
  EXPECT_EQ(IntToBin(123, 0), L"");
  EXPECT_EQ(IntToBin(123, -4), L"");
  EXPECT_EQ(IntToBin(0x80000000U, 33), L"010000000000000000000000000000000");
}

}  // namespace
}  // namespace sorvane::policy
