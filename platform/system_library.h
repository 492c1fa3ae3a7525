// System DLLs that are not on Windows' KnownDLLs list (comctl32, uxtheme) are
// never imported: the loader would resolve an import, and the DLLs that DLL
// needs, before the program could restrict the search path, and an elevated
// program started from a Downloads folder would take whatever lies beside it.
// They are loaded here instead, from System32 only (or, for comctl32, from
// the side-by-side assembly the manifest names, which the loader consults
// first whatever the search flags say).
#pragma once

#include <windows.h>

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

// user32 is always loaded in a GUI program; newer functions are looked up so
// that the program still starts where they do not exist.
template <typename Fn>
Fn User32Proc(const char* name) noexcept {
  return ProcFrom<Fn>(::GetModuleHandleW(L"user32.dll"), name);
}

}  // namespace sorvane::platform
