// What the registry wrapper does beyond the policy store's use of it.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "scratch_registry.h"

namespace sorvane::platform {
namespace {

TEST(Registry, OpensFromTheRootOrFromTheOpenKey) {
  const testing::ScratchRegistry scratch;
  TRegistry registry;
  registry.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_FALSE(registry.OpenKey(L"\\Software\\Missing", false)) << "nothing created without canCreate";
  EXPECT_EQ(registry.CurrentKey(), nullptr);

  ASSERT_TRUE(registry.OpenKey(L"\\Software\\Outer", true));
  ASSERT_TRUE(registry.OpenKey(L"Inner", true)) << "relative to the open key";
  registry.WriteInteger(L"Number", -2);
  EXPECT_TRUE(registry.ValueExists(L"Number"));
  EXPECT_FALSE(registry.ValueExists(L"Other"));

  TRegistry reader;
  reader.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reader.OpenKey(L"\\Software\\Outer\\Inner", false));
  EXPECT_EQ(reader.ReadInteger(L"Number"), -2);
}

TEST(Registry, WithNoKeyOpenReadingAndWritingRaise) {
  TRegistry registry;
  EXPECT_FALSE(registry.ValueExists(L"NoDriveTypeAutoRun"));
  EXPECT_THROW(registry.ReadInteger(L"NoDriveTypeAutoRun"), ERegistryException);
  EXPECT_THROW(registry.WriteInteger(L"NoDriveTypeAutoRun", 1), ERegistryException);
}

TEST(Registry, ChangingTheRootClosesTheOpenKey) {
  const testing::ScratchRegistry scratch;
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey(L"\\Software", true));
  registry.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_EQ(registry.CurrentKey(), nullptr);
}

}  // namespace
}  // namespace sorvane::platform
