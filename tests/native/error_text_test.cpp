#include <gtest/gtest.h>

#include "platform/exception.h"

namespace sorvane::platform {
namespace {

TEST(ErrorText, FullStopOnlyAfterCharactersThatSortAfterIt) {
  struct {
    const wchar_t* message;
    const wchar_t* shown;
  } const cases[] = {
      {L"Invalid data type for 'NoDriveTypeAutoRun'", L"Invalid data type for 'NoDriveTypeAutoRun'"},
      {L"Disk full", L"Disk full."},
      {L"Already said.", L"Already said."},
      {L"Really!", L"Really!"},  // '!' sorts before '.'
      {L"(in brackets)", L"(in brackets)"},
      {L"C:\\path/", L"C:\\path/."},  // '/' sorts after '.'
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorDisplayText(c.message), c.shown) << c.message;
}

TEST(ErrorText, FormatPutsTheValueNameInPlace) {
  EXPECT_EQ(FormatText(L"Failed to set data for '%s'", L"NoDriveTypeAutoRun"),
            L"Failed to set data for 'NoDriveTypeAutoRun'");
  EXPECT_EQ(FormatText(L"no placeholder", L"x"), L"no placeholder");
}

TEST(ErrorText, ExceptionKeepsItsMessageAndNarrowsIt) {
  const ERegistryException error(L"Failed to get data for 'NoDriveTypeAutoRun'");
  EXPECT_EQ(error.Message(), L"Failed to get data for 'NoDriveTypeAutoRun'");
  EXPECT_STREQ(error.what(), "Failed to get data for 'NoDriveTypeAutoRun'");
}

}  // namespace
}  // namespace sorvane::platform
