// Sorvane: chooses on which kinds of drives Windows' AutoRun/AutoPlay is off.
#include <windows.h>
#include "platform/application.h"
#include "platform/system_library.h"
#include "ui/unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace sorvane;
  // The program runs elevated, so a DLL planted next to it or in the current
  // folder must never be loaded: from here on only System32 is searched.
  // Where Windows cannot restrict the search, the program says why and ends
  // before it loads any DLL; user32, which shows the box, is loaded already.
  ::SetDllDirectoryW(L"");  // the current folder, out of the search at once
  const platform::SetDefaultDllDirectoriesFn restrictSearch = platform::SystemSetDefaultDllDirectories();
  if (const wchar_t* missing =
          platform::MissingFromWindows(platform::SystemHasWindows7ServicePack1(), restrictSearch)) {
    ::MessageBoxW(nullptr, missing, L"Sorvane", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return 1;
  }
  restrictSearch(LOAD_LIBRARY_SEARCH_SYSTEM32);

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
