// The policy key under HKLM and HKCU through the registry API, data of any
// type as the scenario file writes it, and the system's reg.exe as a reader
// that shares no code with the driver.
#pragma once

#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

struct Root {
  HKEY key;
  std::string name;
};

Root ParseRoot(std::wstring_view name);
[[noreturn]] void FailCall(const std::string& what, const Root& root, LSTATUS status);
UniqueHkey OpenPolicyKey(const Root& root, REGSAM access);
std::optional<UniqueHkey> OpenExistingPolicyKey(const Root& root, REGSAM access);
std::wstring KeyDacl(const Root& root);
void SetKeyDacl(const Root& root, const std::wstring& sddl);
DWORD TypeFromName(std::wstring_view name);
std::vector<BYTE> ParseHex(std::wstring_view hex);
std::optional<DWORD> ParseValue(const std::wstring& text);
void SetRaw(const Root& root, DWORD type, const std::vector<BYTE>& data);
void Store(const Root& root, std::optional<DWORD> value);
void DeleteKey(const Root& root);

struct StoredValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<StoredValue> ReadValue(const Root& root);
std::string TypeAndSize(const StoredValue& value);
std::string DescribeStored(const std::optional<StoredValue>& value);
void ExpectStored(const std::vector<std::pair<Root, std::optional<DWORD>>>& expected);

std::vector<BYTE> ParseData(std::wstring_view data);

void ExpectStoredByRegExe(const Root& root, DWORD wanted);

}  // namespace sorvane::driver
