// What a user does to the window, each step checked as the user would see it.
#pragma once

#include "tests/e2e/driver/program.h"

namespace sorvane::driver {

void Click(Session& session, HWND control);
void PostClick(HWND control);
void PressKey(Session& session, std::wstring_view name);
void ExpectBox(Session& session, std::wstring_view text, std::optional<bool> icon);
void ExpectNoBox(Session& session);
void WaitExit(Session& session, milliseconds timeout);
void Close(Session& session, milliseconds timeout);
void Paint(Session& session);
void ExpectCommonControls6(Session& session);
void ExpectBits(Session& session, std::wstring_view bits);
void ExpectState(Session& session, const std::string& boxes, const std::string& apply);
void ExpectFocus(Session& session, std::wstring_view caption);
void Cycles(Session& session, unsigned count);

}  // namespace sorvane::driver
