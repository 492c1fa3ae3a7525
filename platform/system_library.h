// System DLLs that are not on Windows' KnownDLLs list (comctl32, uxtheme) are
// never imported: the loader would resolve an import, and the DLLs that DLL
// needs, before the program could restrict the search path, and an elevated
// program started from a Downloads folder would take whatever lies beside it.
// They are loaded here instead, from System32 only (or, for comctl32, from
// the side-by-side assembly the manifest names, which the loader consults
// first whatever the search flags say).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <versionhelpers.h>

#include "platform/unique_handle.h"

namespace sorvane::platform {

inline UniqueHmodule LoadSystemLibrary(const wchar_t* name) noexcept {
  return UniqueHmodule(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// A function of a loaded module, or null when the module or the function is
// missing (an older Windows).
template <typename Fn>
Fn ProcFrom(HMODULE module, const char* name) noexcept {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);

// kernel32's SetDefaultDllDirectories, or null: Windows 7 has it only with
// update KB2533623. kernel32 is in every process, so nothing is loaded.
inline SetDefaultDllDirectoriesFn SystemSetDefaultDllDirectories() noexcept {
  return ProcFrom<SetDefaultDllDirectoriesFn>(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
}

// Windows 7 with Service Pack 1, or a later Windows.
inline bool SystemHasWindows7ServicePack1() noexcept { return ::IsWindows7SP1OrGreater(); }

// What the running Windows lacks of the oldest one Sorvane supports (Windows
// 7 with Service Pack 1 and update KB2533623), as the user is told it; null
// when nothing is missing. Without the update no DLL could be kept from
// coming out of the program's folder.
inline const wchar_t* MissingFromWindows(bool servicePack1, SetDefaultDllDirectoriesFn restrictSearch) noexcept {
  if (!servicePack1) return L"Sorvane needs Windows 7 with Service Pack 1, or a later Windows.";
  if (restrictSearch == nullptr) {
    return L"Sorvane needs the Windows update KB2533623, with which a program can load Windows' own DLLs "
           L"from the system folder only. Install it through Windows Update, then start Sorvane again.";
  }
  return nullptr;
}

// user32 is always loaded in a GUI program; newer functions are looked up so
// that the program still starts where they do not exist.
template <typename Fn>
Fn User32Proc(const char* name) noexcept {
  return ProcFrom<Fn>(::GetModuleHandleW(L"user32.dll"), name);
}

}  // namespace sorvane::platform
