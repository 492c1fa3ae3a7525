// A DLL that lies only in the tests' own folder, under a name no system
// folder has: a search that reaches the program's folder finds it, one
// restricted to System32 does not.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
