// Drives a running Sorvane from outside, the way a person at the screen does:
// it finds the window by its caption and the controls by theirs, reads what
// they show, clicks, types, answers the message boxes and closes the window
// through its close box. Nothing of the program's own code is linked in, so
// a caption or a rule that drifts in the program shows up here as a failure.
//
// It also sets up and reads back the policy value in HKLM and HKCU through
// the registry API, which tells a missing value from a failed read by the
// API's own return code, and does what Wine's reg.exe cannot: key
// permissions, raw values of any type and size. Besides, it counts the
// running program's resources and times how long a program takes to show
// its window.
//
// Every caption, message text, key path and value name of the program that
// the tests use is written once, in tests/expected_texts.h, which the
// GoogleTests share: scripts name the buttons, boxes and texts by the
// driver's short names below, and ask the driver for the key path when
// another reader (reg.exe) needs it.
//
//   sorvane_driver.exe COMMAND [ARGS] [+ COMMAND [ARGS]]...
//
// Commands chained with "+" run in one process against the same window.
// Exit code 0 when every command succeeded; 1 with the reason on stderr when
// one failed; 2 for a usage error; 3 when `key-exists` or `query` found nothing.
//
// The driver's parts, one file each in this folder: common.cpp (failures,
// text, files), program.cpp (windows, message boxes, the running program,
// its resource counts), start_up_timing.cpp (how long a program takes to
// show its window, and Sorvane against the floor), input.cpp (what a user
// does), registry.cpp (the policy key, data of any type, reg.exe as a
// second reader), saved_policy.cpp (what the kit saves and puts back, in
// the file format of saved_policy_file.cpp), stop.cpp (Ctrl+C and a closed
// console), scenario_file.cpp, runner.cpp (the commands and the scenarios'
// runner), reports.cpp, kit.cpp (the test kit), sandbox_file.cpp (the
// Windows Sandbox file, its text in sandbox_document.cpp) and main.cpp (the
// command line). Each part's header declares what the others use of it;
// this one holds what they all share.
#pragma once

#include <windows.h>

#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_handle.h"
#include "tests/expected_texts.h"

namespace sorvane::driver {

namespace expected = sorvane::expected;
using sorvane::platform::UniqueAny;
using sorvane::platform::UniqueHandle;
using sorvane::platform::UniqueHkey;
namespace platform = sorvane::platform;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the user sees (tests/expected_texts.h, shared with the GoogleTests),
// and the short names scripts give the buttons and message texts.
using expected::boxCaptions;
using expected::doneText;
using expected::mainCaption;
using expected::policyKey;
using expected::policyValue;
inline constexpr wchar_t programImage[] = L"Sorvane.exe";
// A message box is a dialog; so is the page inside the main window.
inline constexpr wchar_t messageBoxClass[] = L"#32770";
inline constexpr int boxTextId = 0xFFFF;

struct Named {
  const wchar_t* name;  // as a script writes it
  const wchar_t* text;  // as the user reads it
};
inline constexpr std::array<Named, 3> buttonNames{
    {{L"apply", expected::applyCaption}, {L"default", expected::defaultCaption}, {L"close", expected::closeCaption}}};
inline constexpr std::array<Named, 4> boxTexts{{{L"applied", doneText},
                                                {L"cant-write", expected::cantWriteText},
                                                {L"invalid-type", expected::invalidTypeText},
                                                {L"failed-get", expected::failedGetText}}};
// Read-only for the program, which runs as an administrator: everyone may
// read, and Administrators may also read and change the DACL itself, so
// that whoever puts it back (the scenario's permit, the kit's restore, a
// person) is never locked out, whoever owns the key.
inline constexpr wchar_t readOnlyDacl[] = L"D:P(A;;KR;;;WD)(A;;RCWD;;;BA)";
inline constexpr wchar_t fullAccessDacl[] = L"D:P(A;;KA;;;WD)";

// Generous: a cold Wine needs seconds for its first window, and a slow run
// should fail on what it saw, not on the clock.
inline constexpr milliseconds windowTimeout{15000};
inline constexpr milliseconds boxTimeout{5000};
inline constexpr milliseconds stateTimeout{3000};
inline constexpr milliseconds exitTimeout{10000};

struct Failure {
  std::string why;
};

[[noreturn]] void Fail(std::string why);

struct UsageError {
  std::string why;
};

[[noreturn]] void Usage(std::string why);
[[noreturn]] void FileError(const std::wstring& file, int line, const std::string& why);

inline void FreeLocalMemory(void* memory) noexcept { ::LocalFree(memory); }
inline void FreeLocalText(wchar_t* text) noexcept { ::LocalFree(text); }
using UniqueLocalMemory = UniqueAny<void*, FreeLocalMemory>;
using UniqueLocalText = UniqueAny<wchar_t*, FreeLocalText>;
// A FindFirstFileW search, closed on every path; its failure value is
// INVALID_HANDLE_VALUE, which no template argument can name.
class UniqueSearch {
 public:
  UniqueSearch(const std::wstring& pattern, WIN32_FIND_DATAW& found) noexcept
      : handle_(::FindFirstFileW(pattern.c_str(), &found)) {}
  UniqueSearch(const UniqueSearch&) = delete;
  UniqueSearch& operator=(const UniqueSearch&) = delete;
  ~UniqueSearch() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// What a script branches on, besides 0 for success: a failure, a usage
// error, and "absent", which is the registry's own ERROR_FILE_NOT_FOUND for
// the key or the value.
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitAbsent = 3;

using Args = std::vector<std::wstring>;
// Figures a run measured, as a report carries them: name and value.
using Properties = std::vector<std::pair<std::string, std::string>>;

void Need(const Args& args, std::size_t count, const char* usage);

std::vector<std::string> LinesOf(const std::string& text);
std::string Narrow(std::wstring_view text);
std::wstring Widen(std::string_view text);
std::string Quoted(std::wstring_view text);
void Print(const std::string& line);
std::vector<std::string> Words(std::string_view line);
std::string StartError(DWORD error);

template <std::size_t N>
const wchar_t* TextNamed(const std::array<Named, N>& table, std::wstring_view name, const char* what) {
  std::string names;
  for (const Named& entry : table) {
    if (name == entry.name) return entry.text;
    names += (names.empty() ? "" : ", ") + Narrow(entry.name);
  }
  Usage(std::string("unknown ") + what + " " + Narrow(name) + " (" + names + ")");
}

std::optional<std::string> ReadWholeFile(const std::wstring& path);
void WriteWholeFile(const std::wstring& path, const std::string& text);
bool FileExists(const std::wstring& path);
std::wstring FolderOf(const std::wstring& path);
std::wstring FullPath(const std::wstring& path);

}  // namespace sorvane::driver
