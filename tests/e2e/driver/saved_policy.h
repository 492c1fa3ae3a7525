// What the kit changes on the machine: the policy key under HKLM and HKCU,
// its values (a scenario may delete the whole key) and its permissions. It
// is saved to a file before anything else, and put back from it.
#pragma once

#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

struct SavedValue {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct SavedKey {
  std::string root;
  bool present = false;
  std::wstring dacl;
  std::vector<SavedValue> values;
};

std::string SavedText(const std::vector<SavedKey>& savedKeys);
std::vector<SavedKey> ParseSaved(const std::string& text, const std::wstring& file);
std::vector<SavedKey> SaveBothKeys();
std::string RestoreAndCheck(const std::vector<SavedKey>& saved);

}  // namespace sorvane::driver
