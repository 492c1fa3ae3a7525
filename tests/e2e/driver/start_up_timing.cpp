#include "tests/e2e/driver/start_up_timing.h"

#include "tests/e2e/driver/program.h"
#include "tests/e2e/driver/stop.h"

namespace sorvane::driver {

namespace {

double MillisecondsBetween(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency);
}

// A visible top-level window of the process that no other window owns:
// what its user sees.
bool ShowsAWindow(DWORD process) {
  const std::vector<HWND> windows = ProcessWindows(process);
  return std::any_of(windows.begin(), windows.end(),
                     [](HWND window) { return ::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr; });
}

}  // namespace

// The wait for input idle is bounded in slices, so that an end of the
// program, or Ctrl+C, is seen within one.
StartFigures TimeStart(const std::wstring& file) {
  std::wstring commandLine = L"\"" + file + L"\"";
  const std::wstring folder = FolderOf(file);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  const MachineTurn turn;
  LARGE_INTEGER from{};
  ::QueryPerformanceCounter(&from);
  if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder.c_str(), &startup, &started)) {
    Fail("cannot start " + Narrow(file) + StartError(::GetLastError()));
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  RunInJob(started);

  constexpr DWORD sliceMs = 100;
  const auto deadline = Clock::now() + windowTimeout;
  DWORD idle = WAIT_TIMEOUT;
  DWORD idleError = 0;
  bool ended = false;
  LARGE_INTEGER to{};
  while (idle == WAIT_TIMEOUT && !ended && !StopRequested() && Clock::now() < deadline) {
    idle = ::WaitForInputIdle(process.get(), sliceMs);
    ::QueryPerformanceCounter(&to);
    if (idle == WAIT_FAILED) idleError = ::GetLastError();
    ended = ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
  }
  // What went wrong, said once the program is ended; how it ended when it
  // ended by itself.
  const auto fail = [&](const std::string& why) {
    DWORD code = 0;
    const bool itEnded =
        ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.get(), &code);
    ::TerminateProcess(process.get(), 1);
    if (StopRequested()) Fail("stopped: Ctrl+C, or the console was closed");
    Fail(Narrow(file) + (itEnded ? " ended with exit code " + ExitText(code) + " before it showed a window" : why));
  };
  if (idle == WAIT_FAILED) {
    // Windows returns at once for a program with no message queue, such as
    // a console program; Wine fails instead.
    ::TerminateProcess(process.get(), 1);
    Fail(Narrow(file) + " cannot be watched for a window: WaitForInputIdle failed (error " + std::to_string(idleError) +
         "), as it may for a program without windows");
  }
  if (idle != 0) {
    fail(" was not showing a window and waiting for input within " + std::to_string(windowTimeout.count()) + " ms");
  }

  StartFigures figures;
  const bool early = !ShowsAWindow(started.dwProcessId);
  if (early) {
    // Untimed: its window is awaited only to be closed.
    const auto shows = [&] { return ShowsAWindow(started.dwProcessId); };
    if (!WaitFor(windowTimeout, shows, process.get())) {
      fail(" waited for input and showed no window within " + std::to_string(windowTimeout.count()) + " ms");
    }
  } else {
    figures.windowMs = MillisecondsBetween(from, to);
  }
  if (PROCESS_MEMORY_COUNTERS counters{}; ::GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) {
    if (counters.PeakWorkingSetSize != 0) figures.peakKib = counters.PeakWorkingSetSize / 1024;
  }
  for (const HWND window : ProcessWindows(started.dwProcessId)) {
    if (::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr) {
      ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
  }
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(exitTimeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    Fail(Narrow(file) + " did not end after its close box");
  }
  return figures;
}

namespace {

double TimedStart(const std::wstring& file) {
  const std::optional<double> shownMs = TimeStart(file).windowMs;
  if (!shownMs) Fail(Narrow(file) + " waited for input before it showed a window");
  return *shownMs;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<double> RoundRatios(const StartUpTiming& timing) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < timing.programMs.size() && i < timing.floorMs.size(); ++i) {
    if (timing.floorMs[i] > 0) ratios.push_back(timing.programMs[i] / timing.floorMs[i]);
  }
  return ratios;
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "";
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  return Fixed(*least, decimals) + "-" + Fixed(*most, decimals);
}

}  // namespace

StartUpTiming TimeStartUps(const std::wstring& program, const std::wstring& floor, int rounds) {
  StartUpTiming timing{program, floor, {}, {}, {}};
  if (rounds < 1) {
    timing.notTimed = "no rounds were asked for";
    return timing;
  }
  try {
    TimeStart(program);
    TimeStart(floor);
    // The order swapped every round, so that whatever else the machine does
    // falls on both alike, and neither always runs on the other's heels.
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        timing.programMs.push_back(TimedStart(program));
        timing.floorMs.push_back(TimedStart(floor));
      } else {
        timing.floorMs.push_back(TimedStart(floor));
        timing.programMs.push_back(TimedStart(program));
      }
    }
  } catch (const Failure& failure) {
    timing.programMs.clear();
    timing.floorMs.clear();
    timing.notTimed = failure.why;
  }
  return timing;
}

std::string StartUpLine(const StartUpTiming& timing) {
  if (!timing.notTimed.empty()) return "start-up not timed: " + timing.notTimed;
  const std::vector<double> ratios = RoundRatios(timing);
  return "start-up, " + std::to_string(timing.programMs.size()) + " rounds: " + Narrow(timing.program) +
         " showed its window in " + Fixed(Median(timing.programMs), 1) + " ms (median; " + Spread(timing.programMs, 1) +
         "), the floor " + Narrow(timing.floor) + " in " + Fixed(Median(timing.floorMs), 1) + " ms (" +
         Spread(timing.floorMs, 1) + "); median over median " +
         Fixed(Median(timing.programMs) / Median(timing.floorMs), 3) + "x, per round " + Fixed(Median(ratios), 3) +
         "x (" + Spread(ratios, 2) + ")";
}

Properties StartUpProperties(const StartUpTiming& timing) {
  if (!timing.notTimed.empty()) return {{"start-up.not-timed", timing.notTimed}};
  const std::vector<double> ratios = RoundRatios(timing);
  const auto [least, most] = std::minmax_element(ratios.begin(), ratios.end());
  return {
      {"start-up.rounds", std::to_string(timing.programMs.size())},
      {"start-up.program-ms", Fixed(Median(timing.programMs), 1)},
      {"start-up.floor-ms", Fixed(Median(timing.floorMs), 1)},
      {"start-up.ratio", Fixed(Median(timing.programMs) / Median(timing.floorMs), 3)},
      {"start-up.ratio-per-round", Fixed(Median(ratios), 3)},
      {"start-up.ratio-per-round-least", Fixed(*least, 3)},
      {"start-up.ratio-per-round-most", Fixed(*most, 3)},
  };
}

int ParseRounds(const std::wstring& text) {
  try {
    std::size_t used = 0;
    const unsigned long rounds = std::stoul(text, &used);
    if (used == text.size() && rounds <= 1000) return static_cast<int>(rounds);
  } catch (const std::exception&) {
  }
  Usage("not a number of rounds from 0 to 1000: " + Narrow(text));
}

int TimeStartUpCommand(const Args& args) {
  Need(args, 2, "time-start-up PROGRAM FLOOR [ROUNDS]");
  const int rounds = args.size() > 3 ? ParseRounds(args[3]) : defaultStartUpRounds;
  const StartUpTiming timing = TimeStartUps(FullPath(args[1]), FullPath(args[2]), rounds);
  Print(StartUpLine(timing));
  return timing.notTimed.empty() ? 0 : exitFailed;
}

}  // namespace sorvane::driver
