// What every part of the driver shares (driver.h): failures, text and files.
#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

[[noreturn]] void Fail(std::string why) { throw Failure{std::move(why)}; }

[[noreturn]] void Usage(std::string why) { throw UsageError{std::move(why)}; }

[[noreturn]] void FileError(const std::wstring& file, int line, const std::string& why) {
  Usage(Narrow(file) + ":" + std::to_string(line) + ": " + why);
}

void Need(const Args& args, std::size_t count, const char* usage) {
  if (args.size() < count + 1) Usage(std::string("usage: ") + usage);
}

// The lines of a text, each without its line end (LF or CRLF).
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// Quoted, so that the trailing blanks of the captions show in a message.
std::string Quoted(std::wstring_view text) { return "'" + Narrow(text) + "'"; }

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- files ----

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  const UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file || file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// Written whole and flushed to the disk before this returns: the saved
// policy must survive the machine going down right after.
void WriteWholeFile(const std::wstring& path, const std::string& text) {
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file || file.get() == INVALID_HANDLE_VALUE) {
    Fail("cannot write " + Narrow(path) + " (error " + std::to_string(::GetLastError()) + ")");
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    Fail("cannot write " + Narrow(path) + " (error " + std::to_string(::GetLastError()) + ")");
  }
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH * 2]{};
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
  return length == 0 || length >= MAX_PATH * 2 ? path : std::wstring(full);
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.emplace_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Why CreateProcess refused, for a failure's message. A program that asks
// to run as administrator cannot be started by an unelevated one: Windows
// refuses with ERROR_ELEVATION_REQUIRED instead of asking.
std::string StartError(DWORD error) {
  constexpr DWORD elevationRequired = 740;  // ERROR_ELEVATION_REQUIRED, which MinGW's headers lack
  if (error == elevationRequired) {
    return ": it asks to run as administrator and this process is not elevated (error 740, "
           "ERROR_ELEVATION_REQUIRED); run it from an elevated prompt";
  }
  return " (error " + std::to_string(error) + ")";
}

}  // namespace sorvane::driver
