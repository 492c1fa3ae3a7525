#include "tests/e2e/driver/sandbox_file.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/unique_handle.h"
#include "tests/e2e/driver/driver.h"
#include "tests/e2e/driver/sandbox_document.h"

namespace sorvane::kit {
namespace {

std::u16string Utf16(const std::wstring& text) { return {text.begin(), text.end()}; }

std::string Shown(const std::wstring& path) {
  try {
    return Utf8(Utf16(path));
  } catch (const std::invalid_argument&) {
    return "(a path with an unpaired surrogate)";
  }
}

[[noreturn]] void Failed(const std::string& what, const std::wstring& path, DWORD error) {
  throw std::runtime_error(what + " " + Shown(path) + " (error " + std::to_string(error) + ")");
}

void WriteTemporary(const std::wstring& path, const std::string& text) {
  HANDLE created =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) Failed("cannot write", path, ::GetLastError());
  platform::UniqueHandle file(created);
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    const DWORD error = ::GetLastError();
    file.reset();
    ::DeleteFileW(path.c_str());
    Failed("cannot write", path, error);
  }
}

}  // namespace

std::string WriteSandboxFile(const std::wstring& kitFolder, const std::wstring& wsbPath) {
  // A drive root's full path ends in its backslash already.
  const std::wstring report =
      kitFolder + (!kitFolder.empty() && kitFolder.back() == L'\\' ? L"" : L"\\") + L"sandbox-report";
  if (!::CreateDirectoryW(report.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    Failed("cannot make the folder", report, ::GetLastError());
  }
  const DWORD attributes = ::GetFileAttributesW(report.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw std::runtime_error(Shown(report) + " is not a folder: the Sandbox's report cannot go there");
  }
  const std::string text = SandboxDocument(Utf16(kitFolder), Utf16(report));
  const std::wstring temporary = wsbPath + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  WriteTemporary(temporary, text);
  if (!::MoveFileExW(temporary.c_str(), wsbPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    Failed("cannot put the Sandbox file in place:", wsbPath, error);
  }
  return "wrote " + Shown(wsbPath) + ": the kit's folder " + Shown(kitFolder) + " mapped read-only, the report to " +
         Shown(report);
}

}  // namespace sorvane::kit

namespace sorvane::driver {

int SandboxFileCommand(const Args& args) {
  Need(args, 2, "sandbox-file KIT-DIR WSB-PATH");
  Print(kit::WriteSandboxFile(FullPath(args[1]), FullPath(args[2])));
  return 0;
}

}  // namespace sorvane::driver
