#include "scratch_registry.h"

#include <sddl.h>

#include <stdexcept>

#include "policy/policy_store.h"

namespace sorvane::testing {

namespace {

const std::wstring policySubKey = std::wstring(policy::PolicyKeyPath).substr(1);

void Check(LSTATUS status, const char* what) {
  if (status != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

platform::UniqueHkey CreateKey(HKEY parent, const std::wstring& path) {
  platform::UniqueHkey key;
  Check(::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                          nullptr),
        "RegCreateKeyExW");
  return key;
}

}  // namespace

ScratchRegistry::ScratchRegistry() {
  static int counter = 0;
  base_ = L"Software\\Sorvane Tests\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  // Made through the real root before it is redirected.
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  machine_ = CreateKey(HKEY_CURRENT_USER, base_ + L"\\Machine");
  user_ = CreateKey(HKEY_CURRENT_USER, base_ + L"\\User");
  Check(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.get()), "RegOverridePredefKey(HKLM)");
  Check(::RegOverridePredefKey(HKEY_CURRENT_USER, user_.get()), "RegOverridePredefKey(HKCU)");
}

ScratchRegistry::~ScratchRegistry() {
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  machine_.reset();
  user_.reset();
  ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
}

platform::UniqueHkey ScratchRegistry::OpenPolicyKey(HKEY root, bool create) const {
  const HKEY scratch = root == HKEY_LOCAL_MACHINE ? machine_.get() : user_.get();
  if (create) return CreateKey(scratch, policySubKey);
  platform::UniqueHkey key;
  ::RegOpenKeyExW(scratch, policySubKey.c_str(), 0, KEY_READ, key.put());
  return key;
}

bool ScratchRegistry::PolicyKeyExists(HKEY root) const { return static_cast<bool>(OpenPolicyKey(root, false)); }

std::optional<RawValue> ScratchRegistry::PolicyValue(HKEY root) const {
  const platform::UniqueHkey key = OpenPolicyKey(root, false);
  if (!key) return std::nullopt;
  RawValue value;
  DWORD size = 0;
  if (::RegQueryValueExW(key.get(), policy::PolicyValueName, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.data.resize(size);
  Check(::RegQueryValueExW(key.get(), policy::PolicyValueName, nullptr, &value.type, value.data.data(), &size),
        "RegQueryValueExW");
  value.data.resize(size);
  return value;
}

void ScratchRegistry::SetPolicyValue(HKEY root, DWORD type, const std::vector<BYTE>& data) const {
  const platform::UniqueHkey key = OpenPolicyKey(root, true);
  Check(::RegSetValueExW(key.get(), policy::PolicyValueName, 0, type, data.data(), static_cast<DWORD>(data.size())),
        "RegSetValueExW");
}

void ScratchRegistry::SetPolicyDword(HKEY root, DWORD value) const {
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);
  SetPolicyValue(root, REG_DWORD, {bytes, bytes + sizeof value});
}

ScratchRegistry::ReadOnlyKey ScratchRegistry::MakeReadOnly(HKEY root) const {
  platform::UniqueHkey key = OpenPolicyKey(root, true);
  DWORD size = 0;
  ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<BYTE> previous(size);
  Check(::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, previous.data(), &size), "RegGetKeySecurity");

  PSECURITY_DESCRIPTOR readOnly = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &readOnly,
                                                              nullptr)) {
    throw std::runtime_error("ConvertStringSecurityDescriptorToSecurityDescriptorW failed");
  }
  const LSTATUS status = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, readOnly);
  ::LocalFree(readOnly);
  Check(status, "RegSetKeySecurity");
  return ReadOnlyKey(std::move(key), previous.data());
}

ScratchRegistry::ReadOnlyKey::ReadOnlyKey(platform::UniqueHkey key, PSECURITY_DESCRIPTOR previous)
    : key_(std::move(key)) {
  const auto* bytes = static_cast<const BYTE*>(previous);
  previous_.assign(bytes, bytes + ::GetSecurityDescriptorLength(previous));
}

ScratchRegistry::ReadOnlyKey::~ReadOnlyKey() {
  if (key_ && !previous_.empty()) ::RegSetKeySecurity(key_.get(), DACL_SECURITY_INFORMATION, previous_.data());
}

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace sorvane::testing
