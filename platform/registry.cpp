#include "platform/registry.h"

#include "platform/exception.h"

namespace sorvane::platform {

namespace {

// Not constexpr: to clang the address of a dllimport function is a run-time
// value (GCC still initialises the table statically).
const RegistryCalls systemCalls{&::RegCreateKeyExW, &::RegOpenKeyExW, &::RegQueryValueExW, &::RegSetValueExW};

[[noreturn]] void Raise(const wchar_t* format, const std::wstring& name) {
  throw ERegistryException(FormatText(format, name));
}

}  // namespace

const RegistryCalls& SystemRegistryCalls() noexcept { return systemCalls; }

void TRegistry::SetRootKey(HKEY root) noexcept {
  if (root == root_) return;
  CloseKey();
  root_ = root;
}

bool TRegistry::OpenKey(const std::wstring& path, bool canCreate) {
  const bool fromRoot = !key_ || (!path.empty() && path.front() == L'\\');
  // The registry functions reject a leading backslash, so the root marker is
  // ours to strip.
  const std::wstring subKey = !path.empty() && path.front() == L'\\' ? path.substr(1) : path;
  const HKEY parent = fromRoot ? root_ : key_.get();

  UniqueHkey opened;
  const LSTATUS status = canCreate ? calls_.createKey(parent, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                      access_, nullptr, opened.put(), nullptr)
                                   : calls_.openKey(parent, subKey.c_str(), 0, access_, opened.put());
  CloseKey();
  if (status != ERROR_SUCCESS) return false;
  key_ = std::move(opened);
  return true;
}

bool TRegistry::ValueExists(const std::wstring& name) const {
  return key_ && calls_.queryValue(key_.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::int32_t TRegistry::ReadInteger(const std::wstring& name) const {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status =
      calls_.queryValue(key_.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (status != ERROR_SUCCESS) Raise(L"Failed to get data for '%s'", name);
  if (type != REG_DWORD) Raise(L"Invalid data type for '%s'", name);
  if (size != sizeof data) Raise(L"Failed to get data for '%s'", name);
  return static_cast<std::int32_t>(data);
}

void TRegistry::WriteInteger(const std::wstring& name, std::int32_t value) {
  const DWORD data = static_cast<DWORD>(value);
  const LSTATUS status =
      calls_.setValue(key_.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (status != ERROR_SUCCESS) Raise(L"Failed to set data for '%s'", name);
}

}  // namespace sorvane::platform
