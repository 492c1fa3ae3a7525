// The driver's command line (driver.h says what the driver is): a chain of
// commands against one window, or `run`, `kit`, `with-kit-lock`,
// `sandbox-file`, `time-start-up`, `policy-snapshot` or `saved-policy-path`
// alone.
#include "tests/e2e/driver/kit.h"
#include "tests/e2e/driver/program.h"
#include "tests/e2e/driver/reports.h"
#include "tests/e2e/driver/runner.h"
#include "tests/e2e/driver/sandbox_file.h"
#include "tests/e2e/driver/saved_policy.h"
#include "tests/e2e/driver/scenario_file.h"
#include "tests/e2e/driver/start_up_timing.h"

namespace sorvane::driver {

namespace {

// run FILE [--program EXE] [--only NAME]... [--report DIR] | run FILE --list
int RunFile(const Args& args) {
  Need(args, 1, "run SCENARIO-FILE [--program EXE] [--only NAME]... [--report DIR] | run SCENARIO-FILE --list");
  const std::vector<Scenario> scenarios = ReadScenarios(args[1]);
  RunOptions options;
  bool list = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    if (option == L"--list") {
      list = true;
    } else if (i + 1 < args.size() && option == L"--program") {
      options.program = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--only") {
      options.only.push_back(Narrow(args[++i]));
    } else if (i + 1 < args.size() && option == L"--report") {
      options.reportDir = args[++i];
    } else {
      Usage("unknown option " + Narrow(option));
    }
  }
  if (list) {
    for (const Scenario& scenario : scenarios) Print(scenario.name);
    return 0;
  }
  if (options.program.empty()) Usage("run needs --program EXE");
  Runner runner(options.program);
  const std::vector<Outcome> outcomes = RunScenarios(scenarios, options, runner, "");
  if (!options.reportDir.empty()) WriteWholeFile(options.reportDir + L"\\junit.xml", JUnit("scenarios", outcomes));
  const bool failed =
      std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.kind == Outcome::Kind::failed; });
  return failed ? exitFailed : 0;
}

std::vector<Args> SplitCommands(int argc, wchar_t** argv) {
  std::vector<Args> commands(1);
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"+") {
      commands.emplace_back();
    } else {
      commands.back().emplace_back(argv[i]);
    }
  }
  for (const Args& command : commands) {
    if (command.empty()) Usage("an empty command (nothing before or after \"+\")");
  }
  return commands;
}

constexpr char usageText[] =
    "usage: sorvane_driver COMMAND [ARGS] [+ COMMAND [ARGS]]...\n"
    "  the window:  wait-window [MS] | state | expect-state BOXES enabled|disabled\n"
    "               click CAPTION | click-box N | post-click CAPTION | key tab|space|enter|escape\n"
    "               expect-focus CAPTION | expect-box TEXT [error-icon|no-icon] | expect-no-box\n"
    "               paint | close [MS] | wait-exit [MS] | cycles N | census\n"
    "               expect-common-controls-6 | expect-bits 32|64\n"
    "  names:       buttons apply, default, close; boxes box:1..box:7 (expect-focus) or 1..7 (click-box);\n"
    "               texts applied, cant-write, invalid-type, failed-get\n"
    "  the policy key (HKLM|HKCU): store ROOT absent|NUMBER | delete-key ROOT | key-exists ROOT | query ROOT\n"
    "               expect-stored ROOT absent|NUMBER [ROOT absent|NUMBER]... | expect-value ROOT TYPE SIZE\n"
    "               set-raw ROOT TYPE [HEX] | deny ROOT | permit ROOT [SDDL] | dacl ROOT\n"
    "               policy-path ROOT   (the key's path and the value's name, for another reader)\n"
    "  timing:      time-start PROGRAM   (window_ms= and peak_kib=; window_ms=early: it waited before it showed one)\n"
    "               time-start-up PROGRAM FLOOR [ROUNDS]   (paired per round)\n"
    "  a report:    processes IMAGE...   (each process of that name, its windows, captions and classes)\n"
    "  scenarios:   run SCENARIO-FILE --program EXE [--only NAME]... [--report DIR] | run SCENARIO-FILE --list\n"
    "  the kit:     kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] [--start-up-rounds N]\n"
    "               kit KIT-DIR --restore\n"
    "               policy-snapshot   (both policy trees, as the kit saves them)\n"
    "               saved-policy-path   (where a kit keeps the policy as it found it)\n"
    "               with-kit-lock PROGRAM [ARGS]...   (runs it while holding the kit's lock, as a running kit does)\n"
    "               sandbox-file KIT-DIR WSB-PATH   (the kit's Windows Sandbox file, and its report folder)\n";

}  // namespace

}  // namespace sorvane::driver

int wmain(int argc, wchar_t** argv) {
  using namespace sorvane::driver;
  std::size_t step = 0;
  std::vector<Args> commands;
  try {
    if (argc < 2) Usage("no command");
    commands = SplitCommands(argc, argv);
    if (commands.size() == 1 && commands.front().front() == L"run") return RunFile(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"kit") return KitCommand(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"with-kit-lock") return WithKitLock(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"time-start-up")
      return TimeStartUpCommand(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"sandbox-file")
      return SandboxFileCommand(commands.front());
    if (commands.size() == 1 && commands.front().front() == L"policy-snapshot") {
      std::fputs(FormatSavedPolicy(ReadPolicyTrees()).c_str(), stdout);
      return 0;
    }
    if (commands.size() == 1 && commands.front().front() == L"saved-policy-path") {
      Print(Narrow(SavedPolicyFile()));
      return 0;
    }
    Session session;
    for (; step < commands.size(); ++step) {
      if (const int code = Run(session, commands[step]); code != 0) return code;
    }
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "sorvane_driver: %s: %s\n", Narrow(commands[step].front()).c_str(), failure.why.c_str());
    return exitFailed;
  } catch (const UsageError& error) {
    // The reason last, where a script looks for it.
    std::fprintf(stderr, "%ssorvane_driver: %s\n", usageText, error.why.c_str());
    return exitUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sorvane_driver: %s\n", error.what());
    return exitFailed;
  }
}
