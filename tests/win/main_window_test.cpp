// The main window's rules, driven through its real controls.
#include <gtest/gtest.h>

#include <vector>

#include "platform/registry.h"
#include "policy/policy_store.h"
#include "tests/expected_texts.h"
#include "window_fixture.h"

namespace sorvane::testing {
namespace {

enum class Act { Click1, Click2, Click3, Click4, Click5, Click6, Click7, Default, Apply };

struct Scenario {
  const char* name;
  std::optional<DWORD> stored;
  std::vector<Act> acts;
  const char* boxes;           // afterwards, CheckBox1 first
  bool applyEnabled;           // afterwards
  std::optional<DWORD> saved;  // in both keys, when Apply ran
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class Rules : public WindowTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void Do(Act act) {
    platform::TCheckBox* const checkBoxes[] = {&form->CheckBox1, &form->CheckBox2, &form->CheckBox3, &form->CheckBox4,
                                               &form->CheckBox5, &form->CheckBox6, &form->CheckBox7};
    switch (act) {
      case Act::Default:
        Click(form->Button3);
        break;
      case Act::Apply:
        Click(form->Button1);
        break;
      default:
        Click(*checkBoxes[static_cast<int>(act)]);
        break;
    }
  }
};

TEST_P(Rules, BoxesApplyAndWhatIsSaved) {
  const Scenario& s = GetParam();
  Start(s.stored);
  for (const Act act : s.acts) Do(act);
  EXPECT_EQ(Boxes(), s.boxes);
  EXPECT_EQ(form->Button1.Enabled(), s.applyEnabled);
  EXPECT_EQ(Stored(HKEY_CURRENT_USER), s.saved);
  if (s.saved) {
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), s.saved);
  }
}

using A = Act;
INSTANTIATE_TEST_SUITE_P(
    MainWindow, Rules,
    ::testing::Values(
        Scenario{"StartsWithTheStoredDefault", 145, {}, "1001000", false, std::nullopt},
        Scenario{"StartsWithNothingStored", std::nullopt, {}, "0000000", false, std::nullopt},
        Scenario{"StartsWithAllKinds", 0xFF, {}, "1111111", false, std::nullopt},
        Scenario{"UncheckingOneOfSevenUnchecksAllKinds", 0xFF, {A::Click3, A::Apply}, "1101110", false, 0xF5},
        Scenario{"AllKindsChecksTheOthers", 0, {A::Click7}, "1111111", true, std::nullopt},
        Scenario{"UncheckingAllKindsLeavesTheOthers", 0, {A::Click7, A::Click7}, "1111110", true, std::nullopt},
        Scenario{"SixByHandLeaveAllKindsUnchecked",
                 0,
                 {A::Click1, A::Click2, A::Click3, A::Click4, A::Click5, A::Click6, A::Apply},
                 "1111110",
                 false,
                 0xFD},
        Scenario{"DefaultShowsTheDefaultAndEnablesApply", 145, {A::Default}, "1001000", true, std::nullopt},
        Scenario{"DefaultFromAllKinds", 0xFF, {A::Default}, "1001000", true, std::nullopt},
        Scenario{"DefaultWritesNothingUntilApply", 0x04, {A::Default, A::Apply}, "1001000", false, 145},
        Scenario{"TypicalApply", 0x91, {A::Click2, A::Apply}, "1101000", false, 0x95},
        Scenario{"StoredLowBitComesBackAsUnknownType", 0x01, {A::Click4, A::Click4, A::Apply}, "1000000", false, 0x81},
        Scenario{"BitOneAloneShowsNothingAndSavesZero", 0x02, {A::Click1, A::Click1, A::Apply}, "0000000", false, 0}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

using MainWindow = WindowTest;

TEST_F(MainWindow, ApplySaysDoneThenCannotRunTwiceWithoutAChange) {
  Start(0x91);
  Click(form->CheckBox2);
  Click(form->Button1);
  const auto seen = boxes.Seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].text, expected::doneText);
  EXPECT_EQ(seen[0].title, expected::title);
  EXPECT_EQ(seen[0].icon, nullptr);
  EXPECT_EQ(seen[0].buttons, std::vector<std::wstring>{L"OK"});
  EXPECT_TRUE(seen[0].ownerDisabled) << "modal to the window";

  registry.SetPolicyDword(HKEY_LOCAL_MACHINE, 7);
  Click(form->Button1);
  EXPECT_EQ(boxes.Seen().size(), 1U);
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), 7U) << "a disabled Apply writes nothing";
}

TEST_F(MainWindow, SpaceOnAFocusedBoxTogglesItThroughItsHandler) {
  Start(0);
  form->CheckBox7.SetFocus();
  Key(VK_SPACE);
  EXPECT_EQ(Boxes(), "1111111");
  EXPECT_TRUE(form->Button1.Enabled());
}

TEST_F(MainWindow, StartUpWithoutTheRightToWriteTheMachineKey) {
  registry.SetPolicyDword(HKEY_LOCAL_MACHINE, 0xFF);
  const auto readOnly = registry.MakeReadOnly(HKEY_LOCAL_MACHINE);
  Start();
  const auto seen = boxes.Seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].text, expected::cantWriteText);
  EXPECT_EQ(seen[0].title, expected::title);
  EXPECT_TRUE(::IsWindowVisible(form->Handle()));
  EXPECT_EQ(Boxes(), "0000000");
  EXPECT_FALSE(form->Button1.Enabled());
}

TEST_F(MainWindow, BadStoredDataShowsTheErrorAndLeavesApplyEnabled) {
  registry.SetPolicyValue(HKEY_LOCAL_MACHINE, REG_SZ, {'1', 0, 0, 0});
  Start();
  const auto seen = boxes.Seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].text, expected::invalidTypeText);
  EXPECT_EQ(seen[0].title, expected::title);
  EXPECT_EQ(seen[0].icon, ErrorIcon());
  EXPECT_TRUE(::IsWindowVisible(form->Handle()));
  EXPECT_EQ(Boxes(), "0000000");
  EXPECT_TRUE(form->Button1.Enabled());

  // Applying now replaces the bad data with a proper number.
  Click(form->Button1);
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), 0U);
}

TEST_F(MainWindow, ApplyRefusedKeepsTheChangesPending) {
  Start(145);
  const auto readOnly = registry.MakeReadOnly(HKEY_LOCAL_MACHINE);
  Click(form->CheckBox3);
  Click(form->Button1);
  const auto seen = boxes.Seen();
  ASSERT_EQ(seen.size(), 1U) << "no Done after a failure";
  EXPECT_EQ(seen[0].text, expected::cantWriteText);
  EXPECT_TRUE(form->Button1.Enabled());
  EXPECT_FALSE(Stored(HKEY_CURRENT_USER));
}

LSTATUS WINAPI RefuseToSet(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_WRITE_FAULT; }
const platform::RegistryCalls refusingWrites{&::RegCreateKeyExW, &::RegOpenKeyExW, &::RegQueryValueExW, &RefuseToSet};

TEST_F(MainWindow, AFailedWriteReachesTheErrorBoxAndTheWindowCarriesOn) {
  Start(145, refusingWrites);
  Click(form->CheckBox2);
  Click(form->Button1);
  const auto seen = boxes.Seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].text, expected::failedSetText);
  EXPECT_EQ(seen[0].icon, ErrorIcon());
  EXPECT_TRUE(form->Button1.Enabled());
  EXPECT_TRUE(::IsWindowVisible(form->Handle()));
  EXPECT_FALSE(application.Terminated());
}

TEST_F(MainWindow, EnterPressesOnlyTheFocusedButtonAndEscapeNothing) {
  Start(145);
  Click(form->CheckBox2);
  form->CheckBox2.SetFocus();
  Key(VK_RETURN);
  Key(VK_ESCAPE);
  EXPECT_EQ(Boxes(), "1101000") << "Enter does not toggle a box";
  EXPECT_TRUE(form->Button1.Enabled()) << "nor press Apply from elsewhere";
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_FALSE(application.Terminated()) << "Escape closes nothing";

  form->Button1.SetFocus();
  Key(VK_RETURN);
  ASSERT_EQ(boxes.Seen().size(), 1U);
  EXPECT_EQ(boxes.Seen()[0].text, expected::doneText);
  EXPECT_FALSE(form->Button1.Enabled());
  // Without a window manager (Xvfb) nothing hands the activation back to the
  // window when the box closes; a user's click on it would.
  ::SetActiveWindow(form->Handle());
  Pump();
  const HWND focus = ::GetFocus();
  EXPECT_TRUE(focus != nullptr && ::IsWindowEnabled(focus)) << "the keyboard still has somewhere to go";
}

TEST_F(MainWindow, CloseButtonAndCloseBoxEndTheProgramWithoutAsking) {
  Start(145);
  Click(form->CheckBox2);
  Click(form->Button2);
  EXPECT_TRUE(application.Terminated());
  EXPECT_FALSE(::IsWindowVisible(form->Handle()));
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), 145U) << "pending changes are discarded";
}

TEST_F(MainWindow, TheCloseBoxEndsTheProgramLikeTheCloseButton) {
  Start(145);
  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  Pump();
  EXPECT_TRUE(application.Terminated());
  EXPECT_FALSE(::IsWindowVisible(form->Handle()));
}

}  // namespace
}  // namespace sorvane::testing
