// What someone might leave beside the program under a system DLL's name. If
// the loader ever runs it, it leaves a mark the test can see: a file named
// after itself with ".ran" appended, in its own folder. It exports nothing;
// Wine fills an importer's missing functions with stubs, so its DllMain runs
// whatever name it was loaded under.
#include <windows.h>

#include "platform/unique_handle.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  constexpr wchar_t suffix[] = L".ran";
  wchar_t path[MAX_PATH + sizeof suffix / sizeof *suffix];
  const DWORD length = ::GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  for (DWORD i = 0; i < sizeof suffix / sizeof *suffix; ++i) path[length + i] = suffix[i];
  const sorvane::platform::UniqueHandle mark(
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return TRUE;
}
