// Redirects HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of the test process to
// throwaway keys, so no test can change the policy of the machine it runs on,
// Windows or Wine alike.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace sorvane::testing {

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class ScratchRegistry {
 public:
  ScratchRegistry();
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;
  ~ScratchRegistry();

  // The policy value under the stand-in for root, as stored.
  std::optional<RawValue> PolicyValue(HKEY root) const;
  void SetPolicyValue(HKEY root, DWORD type, const std::vector<BYTE>& data) const;
  void SetPolicyDword(HKEY root, DWORD value) const;
  bool PolicyKeyExists(HKEY root) const;

  // Makes the policy key under root readable only, for as long as the
  // returned object lives (the DACL goes back before the key is deleted).
  class ReadOnlyKey {
   public:
    ReadOnlyKey(platform::UniqueHkey key, PSECURITY_DESCRIPTOR previous);
    ReadOnlyKey(ReadOnlyKey&&) noexcept = default;
    ~ReadOnlyKey();

   private:
    platform::UniqueHkey key_;
    std::vector<BYTE> previous_;
  };
  ReadOnlyKey MakeReadOnly(HKEY root) const;

 private:
  platform::UniqueHkey OpenPolicyKey(HKEY root, bool create) const;

  std::wstring base_;  // under the real HKEY_CURRENT_USER
  platform::UniqueHkey machine_;
  platform::UniqueHkey user_;
};

bool RunningUnderWine();

}  // namespace sorvane::testing
