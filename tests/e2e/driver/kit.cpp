#include "tests/e2e/driver/kit.h"

#include "tests/e2e/driver/program.h"
#include "tests/e2e/driver/reports.h"
#include "tests/e2e/driver/runner.h"
#include "tests/e2e/driver/saved_policy.h"
#include "tests/e2e/driver/scenario_file.h"

namespace sorvane::driver {

// ---- the test kit ----

namespace {

std::string Architecture(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case 12:
      return "ARM64";  // PROCESSOR_ARCHITECTURE_ARM64
    default:
      return "architecture " + std::to_string(architecture);
  }
}

// From the 64-bit view, whichever build of the driver asks.
std::optional<std::vector<BYTE>> WindowsVersionValue(const wchar_t* name) {
  UniqueHkey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(512);
  DWORD size = static_cast<DWORD>(data.size() - 2);
  if (::RegQueryValueExW(key.get(), name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size + 2);  // a string's null, in case it was stored without
  return data;
}

std::wstring RegistryText(const wchar_t* name) {
  const std::optional<std::vector<BYTE>> data = WindowsVersionValue(name);
  return data ? std::wstring(reinterpret_cast<const wchar_t*>(data->data())) : std::wstring();
}

struct Machine {
  std::string description;
  bool is64 = false;
};

// Which Windows, build, architecture and resolution, as the system reports
// them; and Wine, when it is Wine.
Machine DescribeMachine() {
  Machine machine;
  struct VersionInfo {
    ULONG size, major, minor, build, platform;
    WCHAR servicePack[128];
  } version{sizeof(VersionInfo), 0, 0, 0, 0, {}};
  using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);
  if (const auto get = NtdllProc<RtlGetVersionFn>("RtlGetVersion"); get != nullptr) get(&version);
  DWORD ubr = 0;
  if (const std::optional<std::vector<BYTE>> data = WindowsVersionValue(L"UBR"); data && data->size() >= 4 + 2) {
    std::memcpy(&ubr, data->data(), sizeof ubr);
  }
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  machine.is64 = system.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL;
  const platform::ScopedGetDC screen(nullptr);
  const int dpi = ::GetDeviceCaps(screen.get(), LOGPIXELSY);
  std::string product = Narrow(RegistryText(L"ProductName"));
  const std::string release = Narrow(RegistryText(L"DisplayVersion"));
  machine.description = (product.empty() ? "Windows" : product) + (release.empty() ? "" : " " + release) +
                        ", version " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                        ", build " + std::to_string(version.build) + "." + std::to_string(ubr) +
                        (version.servicePack[0] != 0 ? ", " + Narrow(version.servicePack) : "") + ", " +
                        Architecture(system.wProcessorArchitecture) + ", " + std::to_string(dpi) + " dpi";
  using WineVersionFn = const char*(CDECL*)();
  if (const auto wine = NtdllProc<WineVersionFn>("wine_get_version"); wine != nullptr) {
    machine.description += ", under Wine " + std::string(wine());
  }
  return machine;
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// The programs a test kit's folder tests\x64 and tests\x86 hold, each run in
// its own folder, its output into the report folder. A GoogleTest program
// writes its JUnit report there too, and its skipped tests are named with
// the reason it gave.
Outcome RunTestProgram(const std::wstring& folder, const std::wstring& file, const std::wstring& reportDir,
                       std::vector<Outcome>& skipped) {
  Outcome outcome{Narrow(file)};
  const auto started = Clock::now();
  const std::wstring path = folder + L"\\" + file;
  const std::wstring stem = file.substr(0, file.find_last_of(L'.'));
  const std::wstring log = reportDir + L"\\" + stem + L".log";
  std::wstring commandLine = L"\"" + path + L"\" --gtest_output=xml:\"" + reportDir + L"\\" + stem + L".xml\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const UniqueHandle output(
      ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process{};
  if (!output || output.get() == INVALID_HANDLE_VALUE ||
      !::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &process)) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "cannot start it on this Windows (error " + std::to_string(::GetLastError()) + ")";
    return outcome;
  }
  const UniqueHandle owned(process.hProcess);
  const UniqueHandle thread(process.hThread);
  constexpr DWORD boundMs = 15 * 60 * 1000;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, boundMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "did not end within " + std::to_string(boundMs / 60000) + " minutes";
  } else if (::GetExitCodeProcess(process.hProcess, &code); code != 0) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "exit code " + ExitText(code) + "; its output: " + Narrow(log);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // GoogleTest prints a skip's reason after "...: Skipped", then the test's
  // "[  SKIPPED ] Suite.Name (N ms)".
  if (const std::optional<std::string> text = ReadWholeFile(log)) {
    std::string reason;
    bool inReason = false;
    for (const std::string& line : LinesOf(*text)) {
      if (line.size() > 9 && line.compare(line.size() - 9, 9, ": Skipped") == 0) {
        reason.clear();
        inReason = true;
      } else if (line.rfind("[  SKIPPED ] ", 0) == 0 && line.find(" ms)") != std::string::npos) {
        const std::string name = line.substr(13, line.rfind(" (") - 13);
        skipped.emplace_back(Narrow(file) + ": " + name, Outcome::Kind::skipped,
                             reason.empty() ? "no reason given" : reason);
        inReason = false;
        reason.clear();
      } else if (inReason && !line.empty()) {
        reason += (reason.empty() ? "" : " ") + line;
      }
    }
  }
  return outcome;
}

std::vector<std::wstring> ProgramsIn(const std::wstring& folder) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found{};
  const UniqueSearch search(folder + L"\\*.exe", found);
  if (!search) return files;
  do {
    files.emplace_back(found.cFileName);
  } while (::FindNextFileW(search.get(), &found));
  std::sort(files.begin(), files.end());
  return files;
}

// The run's state for the console's handler: Ctrl+C, Ctrl+Break or the
// console window closing end the program under test and put the saved
// policy back before the process goes.
struct KitState {
  CRITICAL_SECTION lock;
  bool restored = true;
  std::vector<SavedKey> saved;
  std::wstring savedFile;
  Runner* runner = nullptr;
};
KitState* kitState = nullptr;

void RestoreOnce(KitState& state) {
  ::EnterCriticalSection(&state.lock);
  if (!state.restored) {
    if (state.runner != nullptr) state.runner->EndProgram();
    try {
      Print(RestoreAndCheck(state.saved));
      ::DeleteFileW(state.savedFile.c_str());
    } catch (const Failure& failure) {
      Print("COULD NOT PUT THE POLICY BACK: " + failure.why + "\nIt is saved in " + Narrow(state.savedFile) +
            ": run `run.cmd --restore`.");
    }
    state.restored = true;
  }
  ::LeaveCriticalSection(&state.lock);
}

BOOL WINAPI OnConsoleEvent(DWORD event) noexcept {
  if (kitState == nullptr) return FALSE;
  try {
    Print("stopped (console event " + std::to_string(event) + "): putting the policy back");
    RestoreOnce(*kitState);
  } catch (...) {
  }
  ::ExitProcess(130);
}

constexpr char elevationHelp[] =
    "The test kit changes the machine's policy value and must run elevated.\n"
    "Open an elevated prompt: Start, type cmd, right-click \"Command Prompt\" and choose\n"
    "\"Run as administrator\" (or press Ctrl+Shift+Enter), confirm, then run run.cmd again from this folder.";

int RunKitSaved(const std::wstring& kitDir, RunOptions options, KitState& state) {
  const std::wstring& savedFile = state.savedFile;
  if (options.program.empty()) options.program = kitDir + L"\\Sorvane.exe";
  if (options.reportDir.empty()) options.reportDir = kitDir + L"\\report";
  ::CreateDirectoryW(options.reportDir.c_str(), nullptr);
  const Machine machine = DescribeMachine();
  Runner runner(options.program);
  state.runner = &runner;
  Print("Sorvane's test kit on " + machine.description);
  Print("the program: " + Narrow(options.program) +
        (runner.ProgramBits() != 0 ? " (" + std::to_string(runner.ProgramBits()) + "-bit)"
                                   : " (not found or no program)"));
  Print("the policy as it was is saved in " + Narrow(savedFile));

  std::string skipScenarios;
  if (!FileExists(options.program)) {
    skipScenarios =
        "there is no " + Narrow(options.program) + ": put Sorvane.exe beside run.cmd or name it with --program";
  } else if (runner.ProgramBits() == 64 && !machine.is64) {
    skipScenarios = "a 64-bit program on 32-bit Windows";
  }
  std::vector<Outcome> outcomes =
      RunScenarios(ReadScenarios(kitDir + L"\\scenarios.txt"), options, runner, skipScenarios);
  if (!skipScenarios.empty() && !FileExists(options.program)) {
    for (Outcome& o : outcomes) o.kind = Outcome::Kind::failed;  // nothing was tested: that is no pass
  }

  std::vector<Outcome> programs;
  std::vector<Outcome> skippedTests;
  if (options.only.empty()) {
    for (const wchar_t* arch : {L"x64", L"x86"}) {
      const std::wstring folder = kitDir + L"\\tests\\" + arch;
      for (const std::wstring& file : ProgramsIn(folder)) {
        Outcome outcome{Narrow(arch) + "\\" + Narrow(file)};
        if (std::wstring_view(arch) == L"x64" && !machine.is64) {
          outcome.kind = Outcome::Kind::skipped;
          outcome.why = "a 64-bit test program on 32-bit Windows";
        } else {
          outcome = RunTestProgram(folder, file, options.reportDir, skippedTests);
          outcome.name = Narrow(arch) + "\\" + outcome.name;
        }
        Print(Line(outcome));
        programs.push_back(std::move(outcome));
      }
    }
  }
  for (const Outcome& o : skippedTests) Print(Line(o));

  state.runner = nullptr;
  RestoreOnce(state);
  const bool restored = !FileExists(savedFile);

  std::vector<Outcome> all = outcomes;
  all.insert(all.end(), programs.begin(), programs.end());
  std::size_t passed = 0, failed = 0, skippedCount = 0;
  for (const Outcome& o : all) {
    passed += o.kind == Outcome::Kind::passed;
    failed += o.kind == Outcome::Kind::failed;
    skippedCount += o.kind == Outcome::Kind::skipped;
  }
  std::string summary =
      "Sorvane's test kit on " + machine.description + "\nthe program: " + Narrow(options.program) + "\n";
  for (const Outcome& o : all) summary += Line(o) + "\n";
  for (const Outcome& o : skippedTests) summary += Line(o) + "\n";
  const std::string totals = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                             std::to_string(skippedCount) + " skipped (scenarios and test programs); " +
                             std::to_string(skippedTests.size()) + " tests skipped inside the test programs" +
                             (restored ? "" : "; THE POLICY COULD NOT BE PUT BACK: run `run.cmd --restore`");
  summary += totals + "\n";
  WriteWholeFile(options.reportDir + L"\\summary.txt", summary);
  WriteWholeFile(options.reportDir + L"\\junit.xml", JUnit("sorvane-kit", all));
  Print(totals);
  Print("reports: " + Narrow(options.reportDir) + "\\summary.txt and junit.xml");
  return failed == 0 && restored ? 0 : exitFailed;
}

int RunKit(const std::wstring& kitDir, RunOptions options) {
  if (!Elevated()) {
    Print(elevationHelp);
    return exitUsage;
  }
  const std::wstring savedFile = kitDir + L"\\saved-policy.txt";
  if (FileExists(savedFile)) {
    Print("A policy saved by an earlier run is still in " + Narrow(savedFile) +
          ": that run did not finish. Run `run.cmd --restore` first; it puts that policy back.");
    return exitUsage;
  }
  static KitState state;
  ::InitializeCriticalSection(&state.lock);
  state.saved = SaveBothKeys();
  state.savedFile = savedFile;
  WriteWholeFile(savedFile, SavedText(state.saved));
  state.restored = false;
  kitState = &state;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);

  // Whatever ends the run from here on (a scenario file that does not read,
  // a report that cannot be written), the policy goes back first.
  try {
    return RunKitSaved(kitDir, std::move(options), state);
  } catch (...) {
    state.runner = nullptr;
    RestoreOnce(state);
    throw;
  }
}

int RestoreSaved(const std::wstring& file) {
  if (!Elevated()) {
    Print(elevationHelp);
    return exitUsage;
  }
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text) {
    Print("nothing to put back: there is no " + Narrow(file) + " (a finished run removes it)");
    return 0;
  }
  Print(RestoreAndCheck(ParseSaved(*text, file)));
  if (!::DeleteFileW(file.c_str()))
    Fail("cannot remove " + Narrow(file) + " (error " + std::to_string(::GetLastError()) + ")");
  return 0;
}

}  // namespace

// kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] | kit KIT-DIR --restore
int KitCommand(const Args& args) {
  Need(args, 1, "kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] | kit KIT-DIR --restore");
  const std::wstring kitDir = FullPath(args[1]);
  RunOptions options;
  wchar_t stop[256]{};
  if (::GetEnvironmentVariableW(L"SORVANE_KIT_STOP_AFTER", stop, 256) > 0) options.stopAfter = Narrow(stop);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    if (option == L"--restore") {
      return RestoreSaved(kitDir + L"\\saved-policy.txt");
    } else if (i + 1 < args.size() && option == L"--program") {
      options.program = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--only") {
      options.only.push_back(Narrow(args[++i]));
    } else if (i + 1 < args.size() && option == L"--report") {
      options.reportDir = FullPath(args[++i]);
    } else {
      Usage("unknown option " + Narrow(option));
    }
  }
  return RunKit(kitDir, options);
}

}  // namespace sorvane::driver
