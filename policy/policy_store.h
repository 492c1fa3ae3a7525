// Where the drive-type policy lives and how the window reads and writes it.
// Windows' AutoRun/AutoPlay handling picks a change up after a restart.
#pragma once

#include "platform/registry.h"
#include "policy/drive_mask.h"

namespace sorvane::policy {

// From the root key; the machine and the user value live at the same path.
inline constexpr const wchar_t* PolicyKeyPath = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr const wchar_t* PolicyValueName = L"NoDriveTypeAutoRun";
inline constexpr const wchar_t* CantWriteMessage = L"Can't write to Windows Registry.";

// The machine's stored mask cut to 16 bits; 0 when the value is absent or the
// key cannot be opened (the message box says so). Opening asks for full
// access and creates the key if it is missing, so even reading needs the
// right to write the machine key. A value of the wrong shape raises
// platform::ERegistryException.
DriveMask LoadPolicyValue(const platform::RegistryCalls& calls = platform::SystemRegistryCalls());

// Writes the mask as a REG_DWORD to the machine key, then to the user key.
// False, after the message box, when a key cannot be opened; a machine value
// already written stays. A failed write raises platform::ERegistryException.
bool SavePolicyValue(DriveMask mask, const platform::RegistryCalls& calls = platform::SystemRegistryCalls());

}  // namespace sorvane::policy
