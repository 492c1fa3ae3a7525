#include "policy/policy_store.h"

#include "platform/application.h"

namespace sorvane::policy {

using platform::TRegistry;

namespace {

// Opens the policy key under one root, or tells the user why not.
bool OpenPolicyKey(TRegistry& registry, HKEY root) {
  registry.SetRootKey(root);
  if (registry.OpenKey(PolicyKeyPath, true)) return true;
  platform::ShowMessage(CantWriteMessage);
  return false;
}

bool WritePolicyValue(HKEY root, DriveMask mask, const platform::RegistryCalls& calls) {
  TRegistry registry(calls);
  if (!OpenPolicyKey(registry, root)) return false;
  registry.WriteInteger(PolicyValueName, mask);
  return true;
}

}  // namespace

DriveMask LoadPolicyValue(const platform::RegistryCalls& calls) {
  TRegistry registry(calls);
  if (!OpenPolicyKey(registry, HKEY_LOCAL_MACHINE)) return 0;
  if (!registry.ValueExists(PolicyValueName)) return 0;
  return static_cast<DriveMask>(registry.ReadInteger(PolicyValueName));
}

bool SavePolicyValue(DriveMask mask, const platform::RegistryCalls& calls) {
  return WritePolicyValue(HKEY_LOCAL_MACHINE, mask, calls) && WritePolicyValue(HKEY_CURRENT_USER, mask, calls);
}

}  // namespace sorvane::policy
