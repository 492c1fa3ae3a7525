// Where the program's DLLs come from, and what it asks of Windows before it
// loads any.
#include <gtest/gtest.h>

#include <string>

#include "platform/system_library.h"

namespace sorvane::testing {
namespace {

// Built beside the tests (tests/win/beside_only.cpp), and nowhere else.
constexpr const wchar_t* besideOnly = L"sorvane-beside-only.dll";

// An elevated program's system libraries must never come from its own
// folder, where a download may have put anything.
TEST(SystemLibrary, ADllThatOnlyTheProgramsFolderHoldsIsNotLoaded) {
  {
    const platform::UniqueHmodule loaded = platform::LoadSystemLibrary(besideOnly);
    EXPECT_FALSE(loaded) << "expected nothing for a DLL that only the program's folder holds; got a module";
  }
  // The DLL is there, and a search of the program's folder finds it. Only
  // now: a module once loaded is handed to any later request for its name.
  const platform::UniqueHmodule found(::LoadLibraryExW(besideOnly, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
  EXPECT_TRUE(found) << "the test's DLL is missing beside the tests (error " << ::GetLastError() << ")";
}

TEST(SystemLibrary, ASystemDllIsLoadedFromTheSystemFolder) {
  const platform::UniqueHmodule loaded = platform::LoadSystemLibrary(L"comctl32.dll");
  ASSERT_TRUE(loaded) << "expected comctl32 from the system folder (error " << ::GetLastError() << ")";
}

// What the user reads where Windows is older than the oldest Sorvane runs on.
struct Windows {
  const char* name;
  bool servicePack1;
  bool setDefaultDllDirectories;
  const wchar_t* missing;  // a part of the text that names it; null when nothing is missing
};

void PrintTo(const Windows& c, std::ostream* out) { *out << c.name; }

class Requirement : public ::testing::TestWithParam<Windows> {};

BOOL WINAPI RestrictStandIn(DWORD /*flags*/) { return TRUE; }

TEST_P(Requirement, NamesWhatIsMissing) {
  const Windows& w = GetParam();
  const wchar_t* text =
      platform::MissingFromWindows(w.servicePack1, w.setDefaultDllDirectories ? &RestrictStandIn : nullptr);
  if (w.missing == nullptr) {
    EXPECT_EQ(text, nullptr) << "expected nothing missing; got: " << ::testing::PrintToString(std::wstring(text));
  } else {
    ASSERT_NE(text, nullptr) << "expected a text naming " << ::testing::PrintToString(std::wstring(w.missing));
    EXPECT_NE(std::wstring(text).find(w.missing), std::wstring::npos)
        << "expected " << ::testing::PrintToString(std::wstring(text)) << " to name "
        << ::testing::PrintToString(std::wstring(w.missing));
  }
}

INSTANTIATE_TEST_SUITE_P(Windows7, Requirement,
                         ::testing::Values(Windows{"WithoutServicePack1", false, true, L"Service Pack 1"},
                                           Windows{"WithoutTheUpdate", true, false, L"KB2533623"},
                                           Windows{"WithNeither", false, false, L"Service Pack 1"},
                                           Windows{"WithBoth", true, true, nullptr}),
                         [](const ::testing::TestParamInfo<Windows>& param) { return std::string(param.param.name); });

// The Windows the tests run on is one Sorvane runs on.
TEST(Requirement, NothingIsMissingHere) {
  const wchar_t* text = platform::MissingFromWindows(platform::SystemHasWindows7ServicePack1(),
                                                     platform::SystemSetDefaultDllDirectories());
  EXPECT_EQ(text, nullptr) << "expected nothing missing; got: " << ::testing::PrintToString(std::wstring(text));
}

}  // namespace
}  // namespace sorvane::testing
