// The policy store against the real registry (Wine's, or Windows'), redirected
// to throwaway keys.
#include "policy/policy_store.h"

#include <gtest/gtest.h>

#include "message_boxes.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/registry.h"
#include "scratch_registry.h"
#include "tests/expected_texts.h"

namespace sorvane::policy {
namespace {

using platform::ERegistryException;
using testing::MessageBoxWatcher;
using testing::RawValue;
using testing::ScratchRegistry;

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> bytes;
  for (const int v : values) bytes.push_back(static_cast<BYTE>(v));
  return bytes;
}

RawValue Dword(DWORD value) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);
  return {REG_DWORD, {bytes, bytes + sizeof value}};
}

class PolicyStore : public ::testing::Test {
 protected:
  PolicyStore() { application.SetTitle(expected::title); }

  // One "Can't write" box, as the user sees it.
  void ExpectOneCantWriteBox() const {
    const auto seen = boxes.Seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].text, expected::cantWriteText);
    EXPECT_EQ(seen[0].title, expected::title);
    EXPECT_EQ(seen[0].icon, nullptr);
    EXPECT_EQ(seen[0].buttons, std::vector<std::wstring>{L"OK"});
  }

  ScratchRegistry registry;
  platform::TApplication application;
  MessageBoxWatcher boxes;
};

TEST_F(PolicyStore, LoadWithNothingStoredCreatesTheMachineKeyAndWritesNothing) {
  EXPECT_EQ(LoadPolicyValue(), 0);
  EXPECT_TRUE(registry.PolicyKeyExists(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(registry.PolicyValue(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(registry.PolicyKeyExists(HKEY_CURRENT_USER)) << "the user key is never read";
  EXPECT_TRUE(boxes.Seen().empty());
}

// What the machine may hold, and what start-up makes of it.
struct StoredData {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
  int mask;              // when read
  const wchar_t* error;  // when raised instead
};

void PrintTo(const StoredData& c, std::ostream* out) { *out << c.name; }

class StoredDataCases : public PolicyStore, public ::testing::WithParamInterface<StoredData> {};

TEST_P(StoredDataCases, LoadReadsOrRaises) {
  const StoredData& c = GetParam();
  registry.SetPolicyValue(HKEY_LOCAL_MACHINE, c.type, c.data);
  if (c.error == nullptr) {
    EXPECT_EQ(LoadPolicyValue(), c.mask);
  } else {
    try {
      LoadPolicyValue();
      ADD_FAILURE() << "no error raised";
    } catch (const ERegistryException& error) {
      EXPECT_EQ(error.Message(), c.error);
    }
  }
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->data, c.data) << "loading never writes";
}

constexpr const wchar_t* invalidType = expected::invalidTypeText;
constexpr const wchar_t* failedRead = expected::failedGetText;

INSTANTIATE_TEST_SUITE_P(
    PolicyStore, StoredDataCases,
    ::testing::Values(StoredData{"Dword145", REG_DWORD, Dword(145).data, 145, nullptr},
                      StoredData{"DwordHighBitsDropped", REG_DWORD, Dword(0xABCD0091).data, 0x0091, nullptr},
                      StoredData{"DwordLowWordKept", REG_DWORD, Dword(0x000101FF).data, 0x01FF, nullptr},
                      StoredData{"StringOfFourBytes", REG_SZ, Bytes({'1', 0, 0, 0}), 0, invalidType},
                      StoredData{"BinaryOfFourBytes", REG_BINARY, Bytes({0x91, 0, 0, 0}), 0, invalidType},
                      StoredData{"EmptyBinary", REG_BINARY, {}, 0, invalidType},
                      StoredData{"BinaryOfFiveBytes", REG_BINARY, Bytes({0x91, 0, 0, 0, 0}), 0, failedRead},
                      StoredData{"LongString", REG_SZ, Bytes({'1', 0, '4', 0, '5', 0, 0, 0}), 0, failedRead},
                      StoredData{"Qword", REG_QWORD, Bytes({0x91, 0, 0, 0, 0, 0, 0, 0}), 0, failedRead},
                      // A DWORD of fewer than four bytes has no honest value: its missing
                      // bytes were never stored, so it is refused like any other bad data.
                      StoredData{"DwordOfTwoBytes", REG_DWORD, Bytes({0x91, 0}), 0, failedRead},
                      StoredData{"EmptyDword", REG_DWORD, {}, 0, failedRead}),
    [](const ::testing::TestParamInfo<StoredData>& param) { return std::string(param.param.name); });

TEST_F(PolicyStore, LoadWithoutTheRightToWriteTheMachineKeyShowsTheMessage) {
  registry.SetPolicyDword(HKEY_LOCAL_MACHINE, 145);
  const auto readOnly = registry.MakeReadOnly(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(LoadPolicyValue(), 0);
  ExpectOneCantWriteBox();
}

TEST_F(PolicyStore, SaveWritesADwordToTheMachineKeyThenTheUserKey) {
  ASSERT_TRUE(SavePolicyValue(0x95));
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->data, Dword(0x95).data);
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(registry.PolicyValue(HKEY_CURRENT_USER)->data, Dword(0x95).data);
  EXPECT_EQ(registry.PolicyValue(HKEY_CURRENT_USER)->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_TRUE(boxes.Seen().empty());
  // How Windows' own tool (reg.exe) reads what the program wrote is the
  // end-to-end scenario apply-writes-machine-and-user-key's to check.
}

TEST_F(PolicyStore, SavingZeroStoresAZeroDwordRatherThanDeleting) {
  registry.SetPolicyValue(HKEY_LOCAL_MACHINE, REG_SZ, Bytes({'x', 0, 0, 0}));
  ASSERT_TRUE(SavePolicyValue(0));
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->data, Dword(0).data);
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(registry.PolicyValue(HKEY_CURRENT_USER)->data, Dword(0).data);
}

TEST_F(PolicyStore, SaveWithTheMachineKeyRefusedWritesNeitherKey) {
  registry.SetPolicyDword(HKEY_LOCAL_MACHINE, 145);
  const auto readOnly = registry.MakeReadOnly(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(SavePolicyValue(0xFF));
  ExpectOneCantWriteBox();
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->data, Dword(145).data);
  EXPECT_FALSE(registry.PolicyValue(HKEY_CURRENT_USER));
}

TEST_F(PolicyStore, SaveWithTheUserKeyRefusedKeepsTheMachineValue) {
  registry.SetPolicyDword(HKEY_CURRENT_USER, 145);
  const auto readOnly = registry.MakeReadOnly(HKEY_CURRENT_USER);
  EXPECT_FALSE(SavePolicyValue(0xFF));
  ExpectOneCantWriteBox();
  EXPECT_EQ(registry.PolicyValue(HKEY_LOCAL_MACHINE)->data, Dword(0xFF).data);
  EXPECT_EQ(registry.PolicyValue(HKEY_CURRENT_USER)->data, Dword(145).data);
}

// The registry cannot be made to refuse a write on a key opened for writing,
// so this one failure comes from a stand-in for RegSetValueExW.
LSTATUS WINAPI RefuseToSet(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_ACCESS_DENIED; }
const platform::RegistryCalls refusingWrites{&::RegCreateKeyExW, &::RegOpenKeyExW, &::RegQueryValueExW, &RefuseToSet};

TEST_F(PolicyStore, AFailedWriteRaisesAndLeavesTheUserKeyAlone) {
  try {
    SavePolicyValue(0x95, refusingWrites);
    ADD_FAILURE() << "no error raised";
  } catch (const ERegistryException& error) {
    EXPECT_EQ(error.Message(), expected::failedSetText);
  }
  EXPECT_FALSE(registry.PolicyKeyExists(HKEY_CURRENT_USER));
  EXPECT_TRUE(boxes.Seen().empty());
}

}  // namespace
}  // namespace sorvane::policy
