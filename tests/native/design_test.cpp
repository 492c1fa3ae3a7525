#include "ui/design.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sorvane::ui {
namespace {

TEST(Design, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDivRound(5, 1, 2), 3);
  EXPECT_EQ(MulDivRound(-5, 1, 2), -3);
  EXPECT_EQ(MulDivRound(7, 1, 3), 2);
  EXPECT_EQ(MulDivRound(-13, 96, 120), -10);
  EXPECT_EQ(MulDivRound(5, -1, 2), -3);
  EXPECT_EQ(MulDivRound(2000000000, 3, 4), 1500000000);  // no overflow on the way
}

// The screen's pixels per inch, the text height Tahoma measures there (as
// Windows and Wine report it), and the numbers the window must come out with.
struct ScaleCase {
  int dpi;
  int fontHeight;
  int textHeight;
  int clientWidth, clientHeight;
  DesignRect apply, checkBox7, pageControl;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.dpi << " dpi"; }

class Scaling : public testing::TestWithParam<ScaleCase> {};

TEST_P(Scaling, FontThenEveryPlaceBySizeOfText) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(ScaledFontHeight(c.dpi), c.fontHeight);
  const ScaledDesign scaled = ScaleDesign(c.textHeight);
  EXPECT_EQ(scaled.clientWidth, c.clientWidth);
  EXPECT_EQ(scaled.clientHeight, c.clientHeight);
  EXPECT_EQ(scaled.bounds[Button1Id], c.apply);
  EXPECT_EQ(scaled.bounds[CheckBox7Id], c.checkBox7);
  EXPECT_EQ(scaled.bounds[PageControl1Id], c.pageControl);
}

INSTANTIATE_TEST_SUITE_P(
    Design, Scaling,
    testing::Values(
        // At the design's own resolution every number stands as drawn.
        ScaleCase{120, -13, 16, 524, 367, {263, 328, 75, 25}, {16, 190, 337, 17}, {16, 16, 492, 297}},
        // About four fifths: the text measures 12 instead of 16.
        ScaleCase{96, -10, 12, 393, 275, {197, 246, 56, 19}, {12, 143, 253, 13}, {12, 12, 369, 223}},
        ScaleCase{144, -16, 19, 622, 436, {312, 390, 89, 30}, {19, 226, 400, 20}, {19, 19, 584, 353}}),
    [](const testing::TestParamInfo<ScaleCase>& param) { return "Dpi" + std::to_string(param.param.dpi); });

TEST(Design, AtTheDesignResolutionNothingMoves) {
  const ScaledDesign scaled = ScaleDesign(DesignTextHeight);
  for (const ControlDesign& control : Design) EXPECT_EQ(scaled.bounds[control.id], control.bounds);
}

TEST(Design, TabVisitsThePageAndItsBoxesThenApplyDefaultClose) {
  const std::vector<ControlId> expected{PageControl1Id, CheckBox1Id, CheckBox2Id, CheckBox3Id, CheckBox4Id, CheckBox5Id,
                                        CheckBox6Id,    CheckBox7Id, Button1Id,   Button3Id,   Button2Id};
  EXPECT_EQ(TabSequence(), expected);
}

TEST(Design, ParentsComeBeforeTheirChildren) {
  for (const ControlDesign& control : Design) {
    ASSERT_EQ(Design[control.id].id, control.id) << "the table is indexed by id";
    if (control.parent != FormId) {
      EXPECT_LT(control.parent, control.id);
    }
  }
}

}  // namespace
}  // namespace sorvane::ui
