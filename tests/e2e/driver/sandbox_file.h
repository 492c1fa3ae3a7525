// The driver's `sandbox-file KIT-DIR WSB-PATH`: the test kit's Windows
// Sandbox configuration, written for sandbox.cmd. cmd's echo cannot write it:
// it splits a line at a path's `&`, drops its `^`, and writes letters outside
// ASCII in the console's code page.
#pragma once

#include <string>
#include <vector>

namespace sorvane::kit {

// Writes the .wsb of the kit in KIT-FOLDER (a full path) to WSB-PATH, through
// a temporary file renamed into place, so that a run that fails half-way
// leaves the old file or none, never half of one. Makes KIT-FOLDER's
// sandbox-report folder first: a mapped folder must exist when the Sandbox
// starts. Returns what to tell the person; throws std::exception.
std::string WriteSandboxFile(const std::wstring& kitFolder, const std::wstring& wsbPath);

}  // namespace sorvane::kit

namespace sorvane::driver {

// sandbox-file KIT-DIR WSB-PATH: WriteSandboxFile with both paths made full.
int SandboxFileCommand(const std::vector<std::wstring>& args);

}  // namespace sorvane::driver
