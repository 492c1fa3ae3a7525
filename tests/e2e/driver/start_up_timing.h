// How long Sorvane takes to show its window, against the floor: Sorvane's
// window written as a plain Win32 program (tests/e2e/floor_window.cpp),
// which costs what the window costs anyway. The kit carries the floor and
// times both wherever it runs, so that every run on a Windows brings the
// figure back; a figure is reported, never judged.
#pragma once

#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

struct StartUpTiming {
  std::wstring program;
  std::wstring floor;
  // Per round, the two started one after the other (in turn first), from
  // CreateProcess to the first showing of a top-level window of theirs.
  std::vector<double> programMs;
  std::vector<double> floorMs;
  std::string notTimed;  // why there are no figures, when there are none
};

// One start: from just before CreateProcess until the program has shown
// its window and waits for its user's input, which the system reports
// itself (WaitForInputIdle: the first time a thread of the program waits
// with no input pending). Sorvane and the floor both show and paint their
// window before their message loop's first wait, so that moment is when a
// person could use it; the program's peak working set is read then. Then
// the window is closed through its close box and the program's end
// awaited, so that nothing of it overlaps the next start. No time when the
// program waited for input before it showed a window: the first program of
// a session may wait for the desktop first (Wine's does), which says
// nothing of the program.
struct StartFigures {
  std::optional<double> windowMs;
  std::optional<unsigned long long> peakKib;
};
StartFigures TimeStart(const std::wstring& file);

// Enough for a median that one slow start does not move, and few enough
// that the PE32 in qemu (about a second a start) adds under a minute.
inline constexpr int defaultStartUpRounds = 15;
int ParseRounds(const std::wstring& text);

// ROUNDS paired rounds after one untimed start of each, which warms what
// the system caches for a program's first start. A program that shows no
// window, or ends first, leaves no figures and says why.
StartUpTiming TimeStartUps(const std::wstring& program, const std::wstring& floor, int rounds);

// The figures as a person reads them, and as name/value pairs for a report.
std::string StartUpLine(const StartUpTiming& timing);
Properties StartUpProperties(const StartUpTiming& timing);

// time-start-up PROGRAM FLOOR [ROUNDS]
int TimeStartUpCommand(const Args& args);

}  // namespace sorvane::driver
