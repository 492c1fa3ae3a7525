#include "tests/e2e/driver/runner.h"

#include "tests/e2e/driver/input.h"
#include "tests/e2e/driver/program.h"
#include "tests/e2e/driver/registry.h"
#include "tests/e2e/driver/reports.h"
#include "tests/e2e/driver/stop.h"

namespace sorvane::driver {

// ---- commands ----

namespace {

unsigned ParseCount(const std::wstring& text) {
  try {
    return static_cast<unsigned>(std::stoul(text));
  } catch (const std::exception&) {
    Usage("not a number: " + Narrow(text));
  }
}

}  // namespace

// 0, or the exit code that ends the chain here (a key or value absent).
int Run(Session& session, const Args& args) {
  const std::wstring& command = args.front();
  if (command == L"wait-window") {
    session.MainWindow(true, ParseTimeout(args, 1, windowTimeout));
  } else if (command == L"state") {
    Print(session.State());
  } else if (command == L"expect-state") {
    Need(args, 2, "expect-state BOXES enabled|disabled");
    ExpectState(session, Narrow(args[1]), Narrow(args[2]));
  } else if (command == L"click") {
    Need(args, 1, "click apply|default|close");
    Click(session, session.NamedButton(args[1]));
  } else if (command == L"click-box") {
    Need(args, 1, "click-box 1..7");
    Click(session, session.Box(ParseCount(args[1])));
  } else if (command == L"post-click") {
    Need(args, 1, "post-click apply|default|close");
    PostClick(session.NamedButton(args[1]));
  } else if (command == L"key") {
    Need(args, 1, "key tab|space|enter|escape");
    PressKey(session, args[1]);
  } else if (command == L"expect-focus") {
    Need(args, 1, "expect-focus box:N|apply|default|close");
    const std::wstring& name = args[1];
    ExpectFocus(session, name.rfind(L"box:", 0) == 0 ? session.BoxCaption(ParseCount(name.substr(4)))
                                                     : TextNamed(buttonNames, name, "button"));
  } else if (command == L"expect-box") {
    Need(args, 1, "expect-box applied|cant-write|invalid-type|failed-get [error-icon|no-icon]");
    std::optional<bool> icon;
    if (args.size() > 2) {
      if (args[2] != L"error-icon" && args[2] != L"no-icon") Usage("the icon is error-icon or no-icon");
      icon = args[2] == L"error-icon";
    }
    ExpectBox(session, TextNamed(boxTexts, args[1], "message"), icon);
  } else if (command == L"expect-no-box") {
    ExpectNoBox(session);
  } else if (command == L"close") {
    Close(session, ParseTimeout(args, 1, exitTimeout));
  } else if (command == L"wait-exit") {
    WaitExit(session, ParseTimeout(args, 1, exitTimeout));
  } else if (command == L"paint") {
    Paint(session);
  } else if (command == L"expect-common-controls-6") {
    ExpectCommonControls6(session);
  } else if (command == L"expect-bits") {
    Need(args, 1, "expect-bits 32|64");
    ExpectBits(session, args[1]);
  } else if (command == L"cycles") {
    Need(args, 1, "cycles COUNT");
    Cycles(session, ParseCount(args[1]));
  } else if (command == L"census") {
    Census(session);
  } else if (command == L"deny") {
    Need(args, 1, "deny HKLM|HKCU");
    SetKeyDacl(ParseRoot(args[1]), readOnlyDacl);
  } else if (command == L"permit") {
    Need(args, 1, "permit HKLM|HKCU [SDDL]");
    SetKeyDacl(ParseRoot(args[1]), args.size() > 2 ? args[2] : std::wstring(fullAccessDacl));
  } else if (command == L"dacl") {
    Need(args, 1, "dacl HKLM|HKCU");
    Print(Narrow(KeyDacl(ParseRoot(args[1]))));
  } else if (command == L"store") {
    Need(args, 2, "store HKLM|HKCU absent|NUMBER");
    Store(ParseRoot(args[1]), ParseValue(args[2]));
  } else if (command == L"delete-key") {
    Need(args, 1, "delete-key HKLM|HKCU");
    DeleteKey(ParseRoot(args[1]));
  } else if (command == L"key-exists") {
    Need(args, 1, "key-exists HKLM|HKCU");
    if (!OpenExistingPolicyKey(ParseRoot(args[1]), KEY_QUERY_VALUE)) return exitAbsent;
  } else if (command == L"query") {
    Need(args, 1, "query HKLM|HKCU");
    const std::optional<StoredValue> value = ReadValue(ParseRoot(args[1]));
    Print(DescribeStored(value));
    if (!value) return exitAbsent;
  } else if (command == L"expect-stored") {
    Need(args, 2, "expect-stored HKLM|HKCU absent|NUMBER [HKLM|HKCU absent|NUMBER]...");
    if (args.size() % 2 == 0) Usage("expect-stored takes pairs of a root and a value");
    std::vector<std::pair<Root, std::optional<DWORD>>> expected;
    for (std::size_t i = 1; i < args.size(); i += 2) expected.emplace_back(ParseRoot(args[i]), ParseValue(args[i + 1]));
    ExpectStored(expected);
  } else if (command == L"set-raw") {
    Need(args, 2, "set-raw HKLM|HKCU TYPE [hex:BYTES|sz:TEXT|multi:TEXT]");
    SetRaw(ParseRoot(args[1]), TypeFromName(args[2]), ParseData(args.size() > 3 ? args[3] : L"hex:"));
  } else if (command == L"expect-value") {
    Need(args, 3, "expect-value HKLM|HKCU TYPE SIZE");
    const std::string wanted = "type=" + Narrow(args[2]) + " size=" + Narrow(args[3]);
    const std::optional<StoredValue> value = ReadValue(ParseRoot(args[1]));
    if (const std::string stored = value ? TypeAndSize(*value) : "absent"; stored != wanted) {
      Fail("the value is " + stored + ", not " + wanted);
    }
  } else if (command == L"policy-path") {
    Need(args, 1, "policy-path HKLM|HKCU");
    Print(ParseRoot(args[1]).name + "\\" + Narrow(policyKey));
    Print(Narrow(policyValue));
  } else if (command == L"processes") {
    Need(args, 1, "processes IMAGE...");
    DescribeProcesses(Args(args.begin() + 1, args.end()));
  } else if (command == L"time-start") {
    Need(args, 1, "time-start PROGRAM");
    const StartFigures figures = TimeStart(FullPath(args[1]));
    char ms[32] = "early";
    if (figures.windowMs) std::snprintf(ms, sizeof ms, "%.1f", *figures.windowMs);
    Print(std::string("window_ms=") + ms + " peak_kib=" + Figure(figures.peakKib));
  } else {
    Usage("unknown command " + Narrow(command));
  }
  return 0;
}

// ---- the program under test, started by the runner ----

namespace {

// The machine a PE file is built for, from its headers: 32 or 64, or 0 when
// the file is no PE image.
int ImageBits(const std::wstring& path) {
  const std::optional<std::string> data = ReadWholeFile(path);
  if (!data || data->size() < 0x40) return 0;
  std::uint32_t peAt = 0;
  std::memcpy(&peAt, data->data() + 0x3C, sizeof peAt);
  if (data->compare(0, 2, "MZ") != 0 || peAt + 6 > data->size() ||
      data->compare(peAt, 4, std::string("PE\0\0", 4)) != 0) {
    return 0;
  }
  std::uint16_t machine = 0;
  std::memcpy(&machine, data->data() + peAt + 4, sizeof machine);
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
      return 32;
    case IMAGE_FILE_MACHINE_AMD64:
    case 0xAA64:  // ARM64
      return 64;
    default:
      return 0;
  }
}

// The comctl32 that the program mapped comes from the side-by-side store of
// its own architecture (winsxs), the common controls 6 the manifest asks
// for, never system32's version 5.
void ExpectComctl32FromWinsxs(Session& session, int bits) {
  const HANDLE process = session.ProcessHandle();
  std::vector<HMODULE> modules(512);
  DWORD needed = 0;
  if (!::EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                              LIST_MODULES_ALL)) {
    Fail("cannot list the program's modules (error " + std::to_string(::GetLastError()) + ")");
  }
  modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
  const std::wstring wanted = std::wstring(L"\\winsxs\\") + (bits == 32 ? L"x86" : L"amd64") +
                              L"_microsoft.windows.common-controls_6595b64144ccf1df_6.";
  std::string seen;
  for (const HMODULE module : modules) {
    wchar_t path[MAX_PATH * 2]{};
    if (::GetModuleFileNameExW(process, module, path, MAX_PATH * 2) == 0) continue;
    std::wstring lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return ::towlower(c); });
    if (lower.size() < 13 || lower.compare(lower.size() - 13, 13, L"\\comctl32.dll") != 0) continue;
    if (lower.find(wanted) != std::wstring::npos) return;
    seen += (seen.empty() ? "" : ", ") + Narrow(path);
  }
  Fail("the program mapped " + (seen.empty() ? std::string("no comctl32.dll") : seen) +
       ", not the common controls 6 from " + Narrow(wanted) + "...");
}

}  // namespace

// ---- running scenarios ----

Runner::Runner(std::wstring program) : program_(std::move(program)), bits_(ImageBits(program_)) {}

Outcome Runner::Run(const Scenario& scenario, bool ctrlCAfterStart) {
  const MachineTurn turn;
  Outcome outcome{scenario.name};
  const auto started = Clock::now();
  Session session;
  const Step* current = nullptr;
  try {
    for (const Step& step : scenario.steps) {
      current = &step;
      RunStep(session, step.args);
      // A test's hook: Ctrl+C pressed while the program runs, delivered by
      // the console as a key press would be.
      if (ctrlCAfterStart && step.args.front() == L"start" && !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        Fail("SORVANE_KIT_CTRL_C_IN needs a console (error " + std::to_string(::GetLastError()) + ")");
      }
    }
  } catch (const Failure& failure) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = Where(*current) + failure.why;
  } catch (const UsageError& error) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = Where(*current) + "the step is wrong: " + error.why;
  }
  if (outcome.kind == Outcome::Kind::failed) outcome.evidence = Evidence();
  EndProgram();
  const std::string leftover = RestoreDacls();
  if (!leftover.empty() && outcome.kind != Outcome::Kind::failed) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = leftover;
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return outcome;
}

void Runner::EndProgram() noexcept {
  if (!process_) return;
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 10000);
  }
  process_.reset();
}

std::string Runner::Where(const Step& step) {
  std::string command;
  for (const std::wstring& word : step.args) command += (command.empty() ? "" : " ") + Narrow(word);
  return "line " + std::to_string(step.line) + ", `" + command + "`: ";
}

void Runner::RunStep(Session& session, const Args& args) {
  const std::wstring& command = args.front();
  if (command == L"start") {
    Start(session);
  } else if (command == L"expect-exit") {
    Need(args, 1, "expect-exit CODE");
    ExpectExit(static_cast<DWORD>(ParseValue(args[1]).value_or(0)));
  } else if (command == L"expect-key") {
    Need(args, 2, "expect-key ROOT present|absent");
    if (args[2] != L"present" && args[2] != L"absent") Usage("expect-key ROOT present|absent");
    const Root root = ParseRoot(args[1]);
    const bool present = OpenExistingPolicyKey(root, KEY_QUERY_VALUE).has_value();
    if (present != (args[2] == L"present")) {
      Fail(std::string("the policy key under ") + root.name + (present ? " is there" : " is not there") +
           ", expected it " + (present ? "gone" : "there"));
    }
  } else if (command == L"expect-stored-by-reg-exe") {
    Need(args, 2, "expect-stored-by-reg-exe ROOT NUMBER");
    const std::optional<DWORD> value = ParseValue(args[2]);
    if (!value) Usage("reg.exe is asked only for a value that must be there");
    ExpectStoredByRegExe(ParseRoot(args[1]), *value);
  } else if (command == L"deny") {
    Need(args, 1, "deny ROOT");
    const Root root = ParseRoot(args[1]);
    if (!Saved(root.name)) dacls_.emplace_back(root.name, KeyDacl(root));
    SetKeyDacl(root, readOnlyDacl);
  } else if (command == L"permit" && args.size() == 2) {
    const Root root = ParseRoot(args[1]);
    const auto saved = Saved(root.name);
    if (!saved) Usage("permit " + root.name + " without a deny before it");
    SetKeyDacl(root, saved->second);
    dacls_.erase(dacls_.begin() + (saved - dacls_.data()));
  } else if (command == L"expect-program-bits") {
    if (bits_ == 0) Fail(Narrow(program_) + " is no Windows program of a known architecture");
    ExpectBits(session, bits_ == 32 ? L"32" : L"64");
  } else if (command == L"expect-comctl32-from-winsxs") {
    ExpectComctl32FromWinsxs(session, bits_);
  } else {
    if (const int code = driver::Run(session, args); code != 0) Fail("found nothing");
  }
}

std::pair<std::string, std::wstring>* Runner::Saved(const std::string& root) {
  for (auto& entry : dacls_) {
    if (entry.first == root) return &entry;
  }
  return nullptr;
}

// As Explorer starts a program: its own folder as the working folder, no
// handles inherited. (An elevated runner starts an elevated program
// without a prompt; the prompt is a person's to see.)
void Runner::Start(Session& session) {
  if (process_) Usage("start: the program is already started");
  if (!FileExists(program_)) Fail("there is no " + Narrow(program_));
  std::wstring commandLine = L"\"" + program_ + L"\"";
  const std::wstring folder = FolderOf(program_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder.c_str(), &startup, &started)) {
    Fail("cannot start " + Narrow(program_) + StartError(::GetLastError()));
  }
  RunInJob(started);
  const UniqueHandle thread(started.hThread);
  process_.reset(started.hProcess);
  processId_ = started.dwProcessId;
  session.Started(processId_, process_.get());
}

void Runner::ExpectExit(DWORD wanted) {
  if (!process_) Usage("expect-exit before start");
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(exitTimeout.count())) != WAIT_OBJECT_0) {
    Fail("the program did not end within " + std::to_string(exitTimeout.count()) + " ms");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  if (code != wanted) Fail("the program's exit code was " + ExitText(code) + ", expected " + ExitText(wanted));
}

// What the program was doing when the scenario failed: running or ended
// and how, and every window of its process and of the system's crash
// handlers, with caption and class.
std::string Runner::Evidence() {
  std::string text;
  if (!process_) return "the program: not started yet\n";
  DWORD code = 0;
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    text = "the program: still running, process " + std::to_string(processId_) + "\n";
  } else {
    ::GetExitCodeProcess(process_.get(), &code);
    text = "the program: ended with exit code " + ExitText(code) + "\n";
  }
  const std::vector<HWND> windows = ProcessWindows(processId_);
  text += "  " + std::to_string(windows.size()) + " top-level window" + (windows.size() == 1 ? "" : "s") + "\n";
  for (const HWND window : windows) text += "    " + DescribeWindow(window) + "\n";
  for (const wchar_t* handler : {L"winedbg.exe", L"WerFault.exe"}) {
    for (const DWORD process : ProcessesNamed(handler)) {
      text += "  " + Narrow(handler) + " " + std::to_string(process) + " is running\n";
      for (const HWND window : ProcessWindows(process)) text += "    " + DescribeWindow(window) + "\n";
    }
  }
  return text;
}

// Says what could not be put back.
std::string Runner::RestoreDacls() noexcept {
  std::string failed;
  for (const auto& [root, sddl] : dacls_) {
    try {
      SetKeyDacl(ParseRoot(Widen(root)), sddl);
    } catch (const Failure& failure) {
      failed += "could not restore the permissions of the policy key under " + root + ": " + failure.why + "; ";
    } catch (...) {
      failed += "could not restore the permissions of the policy key under " + root + "; ";
    }
  }
  dacls_.clear();
  return failed;
}

std::vector<Outcome> RunScenarios(const std::vector<Scenario>& scenarios, const RunOptions& options, Runner& runner,
                                  const std::string& skipAll) {
  std::vector<const Scenario*> chosen;
  for (const std::string& name : options.only) {
    const auto found =
        std::find_if(scenarios.begin(), scenarios.end(), [&](const Scenario& s) { return s.name == name; });
    if (found == scenarios.end()) Usage("no scenario named " + name);
  }
  for (const Scenario& scenario : scenarios) {
    if (options.only.empty() ||
        std::find(options.only.begin(), options.only.end(), scenario.name) != options.only.end()) {
      chosen.push_back(&scenario);
    }
  }
  std::vector<Outcome> outcomes;
  for (const Scenario* scenario : chosen) {
    Outcome outcome{scenario->name};
    if (!skipAll.empty()) {
      outcome.kind = Outcome::Kind::skipped;
      outcome.why = skipAll;
    } else {
      outcome = runner.Run(*scenario, scenario->name == options.ctrlCIn);
    }
    Print(Line(outcome));
    outcomes.push_back(std::move(outcome));
    if (scenario->name == options.stopAfter) {
      Print("stopping dead after " + scenario->name + ", as SORVANE_KIT_STOP_AFTER asks");
      ::TerminateProcess(::GetCurrentProcess(), 3);
    }
  }
  return outcomes;
}

}  // namespace sorvane::driver
