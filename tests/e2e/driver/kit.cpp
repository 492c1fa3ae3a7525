#include "tests/e2e/driver/kit.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "tests/e2e/driver/program.h"
#include "tests/e2e/driver/reports.h"
#include "tests/e2e/driver/runner.h"
#include "tests/e2e/driver/saved_policy.h"
#include "tests/e2e/driver/scenario_file.h"
#include "tests/e2e/driver/start_up_timing.h"
#include "tests/e2e/driver/stop.h"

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
  bool runsX64 = false;  // x64 Windows, and Windows 11 on Arm; not 32-bit Windows or Windows 10 on Arm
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
  WORD architecture = system.wProcessorArchitecture;
  // Windows 10 on Arm tells an x86 program that the machine is x86; the
  // machine's own architecture comes from IsWow64Process2 (Windows 10 1511
  // and later), taken from kernel32, which every process has loaded.
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  if (const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll"); kernel != nullptr) {
    USHORT process = 0;
    USHORT native = 0;
    if (const auto ask =
            reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process2")));
        ask != nullptr && ask(::GetCurrentProcess(), &process, &native) && native == 0xAA64) {
      architecture = 12;  // PROCESSOR_ARCHITECTURE_ARM64, for IMAGE_FILE_MACHINE_ARM64
    }
  }
  // Windows 11 on Arm (build 22000 and later) runs x64 programs too.
  machine.runsX64 = architecture == PROCESSOR_ARCHITECTURE_AMD64 || (architecture == 12 && version.build >= 22000);
  const platform::ScopedGetDC screen(nullptr);
  const int dpi = ::GetDeviceCaps(screen.get(), LOGPIXELSY);
  std::string product = Narrow(RegistryText(L"ProductName"));
  const std::string release = Narrow(RegistryText(L"DisplayVersion"));
  machine.description = (product.empty() ? "Windows" : product) + (release.empty() ? "" : " " + release) +
                        ", version " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                        ", build " + std::to_string(version.build) + "." + std::to_string(ubr) +
                        (version.servicePack[0] != 0 ? ", " + Narrow(version.servicePack) : "") + ", " +
                        Architecture(architecture) + ", " + std::to_string(dpi) + " dpi";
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
  const MachineTurn turn;
  if (!output || output.get() == INVALID_HANDLE_VALUE ||
      !::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, folder.c_str(), &startup, &process)) {
    outcome.kind = Outcome::Kind::failed;
    outcome.why = "cannot start it on this Windows" + StartError(::GetLastError());
    return outcome;
  }
  RunInJob(process);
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

// ---- one kit at a time, and the policy as it was ----

// One kit at a time on a machine, whichever folder it runs from: held from
// saving the policy until it is back. Made by Administrators and SYSTEM
// only, so that no other user can hold or open it.
constexpr wchar_t kitLockName[] = L"Global\\SorvaneTestKit";
constexpr wchar_t kitLockSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The policy as it was lives in one place per machine, so that every kit
// folder sees a run that did not finish. Its folder is Administrators' and
// SYSTEM's alone: the file it holds is written back into HKLM as an
// administrator, so no one else may plant or change it.
constexpr wchar_t savedFolderName[] = L"Sorvane test kit";
constexpr wchar_t savedFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t savedFileName[] = L"saved-policy.txt";

class KitLock {
 public:
  // Empty when another kit holds it; the reason is then in `why`.
  static std::optional<KitLock> Take(std::string& why) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    UniqueLocalMemory descriptor;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kitLockSddl, SDDL_REVISION_1, descriptor.put(),
                                                               nullptr)) {
      attributes.lpSecurityDescriptor = descriptor.get();
    }
    UniqueHandle mutex(::CreateMutexW(&attributes, FALSE, kitLockName));
    if (!mutex) {
      why = "cannot make the kit's lock " + Narrow(kitLockName) + " (error " + std::to_string(::GetLastError()) +
            "): another program holds that name";
      return std::nullopt;
    }
    // Abandoned: a kit that died holding it, whose saved policy, if any, is
    // still in its file and is found next.
    const DWORD waited = ::WaitForSingleObject(mutex.get(), 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      why = "another test kit is running on this machine (it holds " + Narrow(kitLockName) +
            "): let it finish, then run this one again";
      return std::nullopt;
    }
    return KitLock(std::move(mutex));
  }
  KitLock(KitLock&&) = default;
  ~KitLock() {
    if (mutex_) ::ReleaseMutex(mutex_.get());
  }

 private:
  explicit KitLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
  UniqueHandle mutex_;
};

std::wstring ProgramDataFolder() {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  const std::wstring folder = SUCCEEDED(result) ? path : L"";
  ::CoTaskMemFree(path);
  if (folder.empty()) Fail("cannot find the ProgramData folder (error " + std::to_string(result) + ")");
  return folder;
}

std::string SidText(PSID sid) {
  UniqueLocalText text;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, text.put())) return "nobody";
  return Narrow(text.get());
}

// The account running the kit; objects it makes are its own where the
// machine's policy gives an administrator's new objects to their creator.
std::vector<BYTE> OwnUser() {
  HANDLE raw = nullptr;
  std::vector<BYTE> user;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return user;
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) user.clear();
  return user;
}

// Administrators, SYSTEM and the account running the kit: whoever else may
// change the folder could change what the kit writes back into HKLM.
bool MayChangeIt(PSID sid) {
  static const std::vector<BYTE> user = OwnUser();
  return sid != nullptr &&
         (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
          (!user.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)));
}

// The saved policy's folder, made for this machine's administrators alone;
// one that is there already must be theirs (or the kit's user's) and
// writable by no one else.
std::wstring PrivateFolder() {
  const std::wstring folder = ProgramDataFolder() + L"\\" + savedFolderName;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  UniqueLocalMemory made;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(savedFolderSddl, SDDL_REVISION_1, made.put(), nullptr))
    Fail("cannot make the saved policy's permissions (error " + std::to_string(::GetLastError()) + ")");
  attributes.lpSecurityDescriptor = made.get();
  if (::CreateDirectoryW(folder.c_str(), &attributes)) return folder;
  if (::GetLastError() != ERROR_ALREADY_EXISTS)
    Fail("cannot make " + Narrow(folder) + " (error " + std::to_string(::GetLastError()) + ")");

  PSID owner = nullptr;
  PACL dacl = nullptr;
  UniqueLocalMemory descriptor;
  const DWORD status =
      ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, descriptor.put());
  if (status != ERROR_SUCCESS)
    Fail("cannot read who may change " + Narrow(folder) + " (error " + std::to_string(status) + ")");
  std::string others;
  if (!MayChangeIt(owner)) others = "it belongs to " + SidText(owner);
  if (dacl == nullptr) others += std::string(others.empty() ? "" : ", and ") + "everyone may change it";
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, index, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    constexpr ACCESS_MASK changes = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & changes) != 0 && !MayChangeIt(sid))
      others += std::string(others.empty() ? "" : ", and ") + SidText(sid) + " may change it";
  }
  if (!others.empty()) {
    Fail(Narrow(folder) + " is not the kit's: " + others +
         ". Nothing was changed. Look at what it holds, then delete it as an administrator and run the kit again.");
  }
  return folder;
}

// Written beside its final name, flushed to the disk and renamed into place,
// so that the file is either the whole of what was saved or not there.
void WriteSavedFile(const std::wstring& file, const std::string& text) {
  const std::wstring part = file + L".part";
  {
    const UniqueHandle out(
        ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!out || out.get() == INVALID_HANDLE_VALUE ||
        !::WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !::FlushFileBuffers(out.get())) {
      const DWORD error = ::GetLastError();
      ::DeleteFileW(part.c_str());
      Fail("cannot write " + Narrow(part) + " (error " + std::to_string(error) + ")");
    }
  }
  if (!::MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(part.c_str());
    Fail("cannot put " + Narrow(file) + " in place (error " + std::to_string(error) + ")");
  }
}

// Puts the saved policy back and says what happened; the file goes only
// when the machine reads exactly as saved.
bool RestoreFrom(const SavedPolicy& saved, const std::wstring& file) {
  const std::vector<std::string> failures = RestorePolicyTrees(saved);
  if (failures.empty()) {
    if (!::DeleteFileW(file.c_str())) {
      Print("the policy keys are as they were, but " + Narrow(file) + " could not be removed (error " +
            std::to_string(::GetLastError()) + "): delete it before the next run");
      return false;
    }
    Print("the policy keys are as they were before the run: every key, value and descriptor compared");
    return true;
  }
  Print("THE POLICY KEYS ARE NOT AS THEY WERE BEFORE THE RUN:");
  for (const std::string& failure : failures) Print("  " + failure);
  Print("The policy as it was is kept in " + Narrow(file) +
        ". Run `run.cmd --restore` from an elevated prompt to try again.");
  return false;
}

// The run's state for the console's handler: Ctrl+C, Ctrl+Break or the
// console window closing end what runs and put the saved policy back before
// the process goes.
struct KitState {
  KitState() noexcept { ::InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  bool pending = false;  // saved and not yet put back
  bool restored = false;
  SavedPolicy saved;
  std::wstring savedFile;
};
KitState* kitState = nullptr;

void RestoreOnce(KitState& state) {
  ::EnterCriticalSection(&state.lock);
  if (state.pending) {
    state.pending = false;
    try {
      state.restored = RestoreFrom(state.saved, state.savedFile);
    } catch (const Failure& failure) {
      Print("COULD NOT PUT THE POLICY BACK: " + failure.why + "\nIt is kept in " + Narrow(state.savedFile) +
            ": run `run.cmd --restore`.");
    }
  }
  ::LeaveCriticalSection(&state.lock);
}

// The program first, at once, and whatever the run was doing; then the
// policy; then the report. Windows gives a closing console only a few
// seconds, and a program still running could write after the restore.
BOOL WINAPI OnConsoleEvent(DWORD event) noexcept {
  if (kitState == nullptr) return FALSE;
  RequestStop();
  TakeMachineForGood();
  try {
    RestoreOnce(*kitState);
    Print("stopped (console event " + std::to_string(event) + "): the programs of the run were ended first");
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
  Print("Sorvane's test kit on " + machine.description);
  Print("the program: " + Narrow(options.program) +
        (runner.ProgramBits() != 0 ? " (" + std::to_string(runner.ProgramBits()) + "-bit)"
                                   : " (not found or no program)"));
  Print("the policy as it was is saved in " + Narrow(savedFile));

  std::string skipScenarios;
  if (!FileExists(options.program)) {
    skipScenarios =
        "there is no " + Narrow(options.program) + ": put Sorvane.exe beside run.cmd or name it with --program";
  } else if (runner.ProgramBits() == 64 && !machine.runsX64) {
    skipScenarios = "a 64-bit program on a Windows that runs no x64 programs";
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
        if (std::wstring_view(arch) == L"x64" && !machine.runsX64) {
          outcome.kind = Outcome::Kind::skipped;
          outcome.why = "a 64-bit test program on a Windows that runs no x64 programs";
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

  // Last, once everything that could fail has run: a figure, never a
  // failure. The floor of the program's own bitness, as the kit carries both.
  std::optional<StartUpTiming> startUp;
  if (options.only.empty() && options.startUpRounds > 0) {
    if (!skipScenarios.empty()) {
      startUp = StartUpTiming{options.program, {}, {}, {}, skipScenarios};
    } else {
      const std::wstring floor =
          kitDir + L"\\floor\\" + (runner.ProgramBits() == 32 ? L"x86" : L"x64") + L"\\sorvane_floor_window.exe";
      Print("timing the start-up against the floor, " + std::to_string(options.startUpRounds) + " rounds...");
      startUp = TimeStartUps(options.program, floor, options.startUpRounds);
    }
    Print(StartUpLine(*startUp));
  }

  RestoreOnce(state);
  const bool restored = state.restored;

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
  if (startUp) summary += StartUpLine(*startUp) + "\n";
  const std::string totals = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                             std::to_string(skippedCount) + " skipped (scenarios and test programs); " +
                             std::to_string(skippedTests.size()) + " tests skipped inside the test programs" +
                             (restored ? "" : "; THE POLICY IS NOT AS IT WAS: run `run.cmd --restore`");
  summary += totals + "\n";
  WriteWholeFile(options.reportDir + L"\\summary.txt", summary);
  WriteWholeFile(options.reportDir + L"\\junit.xml",
                 JUnit("sorvane-kit", all, startUp ? StartUpProperties(*startUp) : Properties{}));
  Print(totals);
  Print("reports: " + Narrow(options.reportDir) + "\\summary.txt and junit.xml");
  return failed == 0 && restored ? 0 : exitFailed;
}

// Elevated, and the only kit on the machine: what saving the policy and
// putting it back both need. Says why not, after REFUSED.
std::optional<KitLock> MayChangeThePolicy(const std::string& refused) {
  if (!Elevated()) {
    Print(elevationHelp);
    return std::nullopt;
  }
  std::string why;
  std::optional<KitLock> lock = KitLock::Take(why);
  if (!lock) Print(refused + why + ".");
  return lock;
}

int RunKit(const std::wstring& kitDir, RunOptions options) {
  const std::optional<KitLock> lock = MayChangeThePolicy("The test kit cannot start: ");
  if (!lock) return exitUsage;
  const std::wstring savedFile = PrivateFolder() + L"\\" + savedFileName;
  if (FileExists(savedFile)) {
    Print("A policy saved by an earlier run is still in " + Narrow(savedFile) +
          ": that run did not finish. Run `run.cmd --restore` first; it puts that policy back.");
    return exitUsage;
  }
  static KitState state;
  state.saved = ReadPolicyTrees();
  state.savedFile = savedFile;
  WriteSavedFile(savedFile, FormatSavedPolicy(state.saved));
  kitState = &state;
  state.pending = true;
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);

  // Whatever ends the run from here on (a scenario file that does not read,
  // a report that cannot be written), the policy goes back first.
  try {
    return RunKitSaved(kitDir, std::move(options), state);
  } catch (...) {
    RestoreOnce(state);
    throw;
  }
}

int RestoreSaved() {
  const std::optional<KitLock> lock = MayChangeThePolicy("Cannot put the policy back now: ");
  if (!lock) return exitUsage;
  const std::wstring file = PrivateFolder() + L"\\" + savedFileName;
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text) {
    Print("nothing to put back: there is no " + Narrow(file) + " (a finished run removes it)");
    return 0;
  }
  SavedPolicy saved;
  try {
    saved = ParseSavedPolicy(*text);
  } catch (const SavedFileError& error) {
    Print("Cannot put the policy back from " + Narrow(file) +
          (error.line > 0 ? ", line " + std::to_string(error.line) : std::string()) + ": " + error.why +
          ". Nothing was changed, and the file is kept.");
    return exitFailed;
  }
  return RestoreFrom(saved, file) ? 0 : exitFailed;
}

}  // namespace

std::wstring SavedPolicyFile() { return ProgramDataFolder() + L"\\" + savedFolderName + L"\\" + savedFileName; }

namespace {

// One argument as CommandLineToArgvW reads it back: quoted when it holds a
// blank or a quote, backslashes doubled before a quote and at the end.
std::wstring QuotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

}  // namespace

// A test's aid: runs PROGRAM with its arguments while holding the lock
// exactly as a running kit holds it, and says how it ended.
int WithKitLock(const Args& args) {
  Need(args, 1, "with-kit-lock PROGRAM [ARGS]...");
  std::string why;
  const std::optional<KitLock> lock = KitLock::Take(why);
  if (!lock) Fail(why);
  std::wstring commandLine;
  for (std::size_t i = 1; i < args.size(); ++i) commandLine += (i > 1 ? L" " : L"") + QuotedArgument(args[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started))
    Fail("cannot start " + Narrow(args[1]) + " (error " + std::to_string(::GetLastError()) + ")");
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  Print("exit code " + std::to_string(code));
  return 0;
}

// kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] [--start-up-rounds N] | kit KIT-DIR --restore
int KitCommand(const Args& args) {
  Need(args, 1,
       "kit KIT-DIR [--program EXE] [--only NAME]... [--report DIR] [--start-up-rounds N] | kit KIT-DIR --restore");
  const std::wstring kitDir = FullPath(args[1]);
  RunOptions options;
  wchar_t hook[256]{};
  if (::GetEnvironmentVariableW(L"SORVANE_KIT_STOP_AFTER", hook, 256) > 0) options.stopAfter = Narrow(hook);
  if (::GetEnvironmentVariableW(L"SORVANE_KIT_CTRL_C_IN", hook, 256) > 0) options.ctrlCIn = Narrow(hook);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    if (option == L"--restore") {
      return RestoreSaved();
    } else if (i + 1 < args.size() && option == L"--program") {
      options.program = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--only") {
      options.only.push_back(Narrow(args[++i]));
    } else if (i + 1 < args.size() && option == L"--report") {
      options.reportDir = FullPath(args[++i]);
    } else if (i + 1 < args.size() && option == L"--start-up-rounds") {
      options.startUpRounds = ParseRounds(args[++i]);
    } else {
      Usage("unknown option " + Narrow(option));
    }
  }
  return RunKit(kitDir, options);
}

}  // namespace sorvane::driver
