// The way the stack guard and the checked calls end a corrupted process,
// apart from them so that a test can run it as either Windows would.
#pragma once

#include <windows.h>

namespace sorvane::app {

// IsProcessorFeaturePresent, or a test's stand-in for it.
using ProcessorFeatureQuery = BOOL(WINAPI*)(DWORD feature);

// Ends the process with STATUS_STACK_BUFFER_OVERRUN, running no exception
// handler: Windows' fast fail where `isPresent` reports it
// (PF_FASTFAIL_AVAILABLE, Windows 8 and later), TerminateProcess before.
[[noreturn]] void StopCorruptedProcess(unsigned int code, ProcessorFeatureQuery isPresent) noexcept;

}  // namespace sorvane::app
