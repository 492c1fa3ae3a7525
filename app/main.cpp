// Sorvane: chooses on which kinds of drives Windows' AutoRun/AutoPlay is off.
#include <windows.h>

#include "platform/application.h"
#include "ui/unit1.h"

namespace {

// The program runs elevated, so a DLL planted next to it or in the current
// folder must never be loaded: from here on only System32 is searched.
// Looked up at run time because Windows 7 without KB2533623 lacks it.
void RestrictDllSearchPath() noexcept {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");  // drops the current folder on systems without the call above
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RestrictDllSearchPath();

  using namespace sorvane;
  platform::TApplication application;
  try {
    ui::TForm1* Form1 = nullptr;
    application.Initialize();
    application.SetMainFormOnTaskBar(true);
    application.SetTitle(L"Sorvane");
    application.CreateForm(Form1);
    return application.Run();
  } catch (...) {
    // The window could not even be built (out of resources, say): tell the
    // user why the program did not open rather than vanish.
    application.HandleException();
    return 1;
  }
}
