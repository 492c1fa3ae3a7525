#include "policy/policy_store.h"

#include "platform/application.h"
#include "platform/registry.h"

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

bool WritePolicyValue(HKEY root, DriveMask mask) {
  TRegistry registry;
  if (!OpenPolicyKey(registry, root)) return false;
  registry.WriteInteger(PolicyValueName, mask);
  return true;
}

}  // namespace

DriveMask LoadPolicyValue() {
  TRegistry registry;
  if (!OpenPolicyKey(registry, HKEY_LOCAL_MACHINE)) return 0;
  if (!registry.ValueExists(PolicyValueName)) return 0;
  return static_cast<DriveMask>(registry.ReadInteger(PolicyValueName));
}

bool SavePolicyValue(DriveMask mask) {
  return WritePolicyValue(HKEY_LOCAL_MACHINE, mask) && WritePolicyValue(HKEY_CURRENT_USER, mask);
}

}  // namespace sorvane::policy
