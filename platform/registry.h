// A registry object in the manner of the class libraries administrators'
// tools are usually written with: give it a root, open one key, read or write
// values, and it closes the key when it goes away, on every path.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"

namespace sorvane::platform {

// The registry functions the wrapper calls. Tests hand a registry object a
// table of their own whose write fails, the one failure the real registry
// cannot be made to produce on demand; the program only ever uses the system's
// table, which nothing can change.
struct RegistryCalls {
  decltype(&::RegCreateKeyExW) createKey;
  decltype(&::RegOpenKeyExW) openKey;
  decltype(&::RegQueryValueExW) queryValue;
  decltype(&::RegSetValueExW) setValue;
};

const RegistryCalls& SystemRegistryCalls() noexcept;

class TRegistry {
 public:
  // Asks for full access on every key it opens and never forces a flush.
  explicit TRegistry(const RegistryCalls& calls = SystemRegistryCalls()) noexcept : calls_(calls) {}
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;
  ~TRegistry() = default;

  HKEY RootKey() const noexcept { return root_; }
  void SetRootKey(HKEY root) noexcept;

  // A path with a leading backslash starts at the root key, as does any path
  // while no key is open; otherwise it is relative to the open key. With
  // canCreate a missing key is created (non-volatile). Any failure gives false
  // and leaves no key open; nothing is raised.
  bool OpenKey(const std::wstring& path, bool canCreate);
  void CloseKey() noexcept { key_.reset(); }
  HKEY CurrentKey() const noexcept { return key_.get(); }

  bool ValueExists(const std::wstring& name) const;

  // Only a REG_DWORD of exactly four bytes is a number. Raises
  // ERegistryException "Invalid data type for '<name>'" for any other type
  // that fits in four bytes, and "Failed to get data for '<name>'" when the
  // query fails (data larger than four bytes among others) or a REG_DWORD
  // holds fewer than four bytes: bytes that were never stored are not made up.
  std::int32_t ReadInteger(const std::wstring& name) const;

  // Stores a four-byte REG_DWORD; raises "Failed to set data for '<name>'".
  void WriteInteger(const std::wstring& name, std::int32_t value);

 private:
  static constexpr REGSAM access_ = KEY_ALL_ACCESS;
  const RegistryCalls& calls_;
  HKEY root_ = HKEY_CURRENT_USER;
  UniqueHkey key_;
};

}  // namespace sorvane::platform
