// The policy keys as the machine holds them, read and put back whole: every
// subkey, every value exactly, and every key's owner, group, DACL and label.
// What the kit changes is only ever the policy value and its key, but a
// scenario that needs the key absent deletes its whole tree, and Group
// Policy keeps lists below it (DisallowRun, RestrictRun).
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/driver/saved_policy_file.h"

namespace sorvane::driver {

// Both policy trees, HKLM's and HKCU's. Throws Failure when any key of them
// cannot be read: a tree the kit cannot read, it cannot put back.
SavedPolicy ReadPolicyTrees();

// Puts every root back as saved, each on its own, and says what it could
// not do; then reads both trees again and adds every difference from what
// was saved. Empty when the machine is exactly as saved.
std::vector<std::string> RestorePolicyTrees(const SavedPolicy& saved);

}  // namespace sorvane::driver
