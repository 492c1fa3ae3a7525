// The test kit: the scenarios and the test programs run on a real Windows,
// the machine's policy saved first and put back after.
#pragma once

#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

int KitCommand(const Args& args);
// Where a kit keeps the policy as it found it, on this machine.
std::wstring SavedPolicyFile();
int WithKitLock(const Args& args);

}  // namespace sorvane::driver
