#include "tests/e2e/driver/registry.h"

#include "tests/e2e/driver/program.h"

namespace sorvane::driver {

// ---- registry helpers ----

Root ParseRoot(std::wstring_view name) {
  if (name == L"HKLM") return {HKEY_LOCAL_MACHINE, "HKLM"};
  if (name == L"HKCU") return {HKEY_CURRENT_USER, "HKCU"};
  Usage("a root is HKLM or HKCU, not " + Narrow(name));
}

[[noreturn]] void FailCall(const std::string& what, const Root& root, LSTATUS status) {
  Fail("cannot " + what + " under " + root.name + " (error " + std::to_string(status) + ")");
}

UniqueHkey OpenPolicyKey(const Root& root, REGSAM access) {
  UniqueHkey key;
  const LSTATUS status =
      ::RegCreateKeyExW(root.key, policyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) FailCall("open the policy key", root, status);
  return key;
}

// For reading: a key that is not there stays not there.
std::optional<UniqueHkey> OpenExistingPolicyKey(const Root& root, REGSAM access) {
  UniqueHkey key;
  const LSTATUS status = ::RegOpenKeyExW(root.key, policyKey, 0, access, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) FailCall("open the policy key", root, status);
  return key;
}

std::wstring KeyDacl(const Root& root) {
  const UniqueHkey key = OpenPolicyKey(root, READ_CONTROL);
  DWORD size = 0;
  ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<unsigned char> descriptor(std::max<DWORD>(size, 1));
  const LSTATUS status = ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.data(), &size);
  if (status != ERROR_SUCCESS) FailCall("read the key's permissions", root, status);
  UniqueLocalText text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
    Fail("cannot write the permissions as SDDL (error " + std::to_string(::GetLastError()) + ")");
  }
  return text.get();
}

// Wine enforces a key's DACL but its reg.exe cannot set one.
void SetKeyDacl(const Root& root, const std::wstring& sddl) {
  UniqueLocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                              nullptr)) {
    Usage("not a security descriptor: " + Narrow(sddl));
  }
  const UniqueHkey key = OpenPolicyKey(root, WRITE_DAC | READ_CONTROL);
  const LSTATUS status = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.get());
  if (status != ERROR_SUCCESS) FailCall("set the key's permissions", root, status);
}

namespace {

struct TypeName {
  DWORD type;
  const wchar_t* name;
};
constexpr std::array<TypeName, 9> typeNames{{{REG_NONE, L"REG_NONE"},
                                             {REG_SZ, L"REG_SZ"},
                                             {REG_EXPAND_SZ, L"REG_EXPAND_SZ"},
                                             {REG_BINARY, L"REG_BINARY"},
                                             {REG_DWORD, L"REG_DWORD"},
                                             {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN"},
                                             {REG_LINK, L"REG_LINK"},
                                             {REG_MULTI_SZ, L"REG_MULTI_SZ"},
                                             {REG_QWORD, L"REG_QWORD"}}};

}  // namespace

DWORD TypeFromName(std::wstring_view name) {
  for (const TypeName& t : typeNames) {
    if (name == t.name) return t.type;
  }
  Usage("unknown registry type " + Narrow(name));
}

namespace {

std::string NameOfType(DWORD type) {
  for (const TypeName& t : typeNames) {
    if (type == t.type) return Narrow(t.name);
  }
  return "type" + std::to_string(type);
}

}  // namespace

std::vector<BYTE> ParseHex(std::wstring_view hex) {
  if (hex.size() % 2 != 0) Usage("hex data needs two digits per byte");
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::wstring pair(hex.substr(i, 2));
    if (pair.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) Usage("not hex: " + Narrow(hex));
    bytes.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

// A stored value as a script writes it: "absent" or a number, decimal or 0x hex.
std::optional<DWORD> ParseValue(const std::wstring& text) {
  if (text == L"absent") return std::nullopt;
  std::size_t used = 0;
  unsigned long long number = 0;
  try {
    number = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || number > 0xFFFFFFFFULL) {
    Usage("a stored value is \"absent\" or a 32-bit number, not " + Narrow(text));
  }
  return static_cast<DWORD>(number);
}

// reg.exe cannot store a REG_DWORD of the wrong length, and Wine's cannot
// store a REG_QWORD at all.
void SetRaw(const Root& root, DWORD type, const std::vector<BYTE>& data) {
  const UniqueHkey key = OpenPolicyKey(root, KEY_SET_VALUE);
  const LSTATUS status = ::RegSetValueExW(key.get(), policyValue, 0, type, data.empty() ? nullptr : data.data(),
                                          static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) FailCall("store the value", root, status);
}

// A REG_DWORD, or no value at all; a value already missing (or its key) is
// what was asked for.
void Store(const Root& root, std::optional<DWORD> value) {
  if (value) {
    std::vector<BYTE> bytes(sizeof(DWORD));
    std::memcpy(bytes.data(), &*value, sizeof(DWORD));
    SetRaw(root, REG_DWORD, bytes);
    return;
  }
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_SET_VALUE);
  if (!key) return;
  const LSTATUS status = ::RegDeleteValueW(key->get(), policyValue);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) FailCall("delete the value", root, status);
}

void DeleteKey(const Root& root) {
  const LSTATUS status = ::RegDeleteTreeW(root.key, policyKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) FailCall("delete the policy key", root, status);
}

// Read only: neither the key nor the value is created.
std::optional<StoredValue> ReadValue(const Root& root) {
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  StoredValue value;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key->get(), policyValue, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) FailCall("query the value", root, status);
  value.data.resize(size);
  status = ::RegQueryValueExW(key->get(), policyValue, nullptr, &value.type,
                              value.data.empty() ? nullptr : value.data.data(), &size);
  if (status != ERROR_SUCCESS) FailCall("read the value", root, status);
  value.data.resize(size);
  return value;
}

// The type and size of the stored value: what decides which error the
// program must show for it.
std::string TypeAndSize(const StoredValue& value) {
  return "type=" + NameOfType(value.type) + " size=" + std::to_string(value.data.size());
}

namespace {

std::string DwordText(DWORD value) {
  char text[24];
  std::snprintf(text, sizeof text, "REG_DWORD 0x%lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

// "REG_DWORD 0x95" for a well-formed value; type and size for anything else.
std::string DescribeStored(const std::optional<StoredValue>& value) {
  if (!value) return "absent";
  if (value->type == REG_DWORD && value->data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, value->data.data(), sizeof number);
    return DwordText(number);
  }
  return TypeAndSize(*value);
}

// Every root named is read, and every mismatch is told, not just the first.
void ExpectStored(const std::vector<std::pair<Root, std::optional<DWORD>>>& expected) {
  std::string wrong;
  for (const auto& [root, want] : expected) {
    const std::string held = DescribeStored(ReadValue(root));
    const std::string wanted = want ? DwordText(*want) : "absent";
    if (held == wanted) continue;
    wrong += (wrong.empty() ? "" : "; ") + root.name + " holds " + (held == "absent" ? "no value" : held) +
             ", expected " + (want ? wanted : "no value");
  }
  if (!wrong.empty()) Fail(wrong);
}

// ---- data of any type, as the scenario file writes it ----

namespace {

// UTF-16 code units of TEXT, little-endian, as the registry stores strings.
std::vector<BYTE> Utf16Bytes(std::wstring_view text) {
  std::vector<BYTE> bytes;
  for (const wchar_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
  }
  return bytes;
}

}  // namespace

// hex:BYTES; sz:TEXT, a string with its terminating null; multi:TEXT, a
// list of that one string and the list's own null (multi: alone is the
// list's null alone).
std::vector<BYTE> ParseData(std::wstring_view data) {
  const auto tail = [&](std::wstring_view prefix) { return data.substr(prefix.size()); };
  if (data.rfind(L"hex:", 0) == 0) return ParseHex(tail(L"hex:"));
  std::vector<BYTE> bytes;
  if (data.rfind(L"sz:", 0) == 0) {
    bytes = Utf16Bytes(tail(L"sz:"));
    bytes.insert(bytes.end(), 2, 0);
  } else if (data.rfind(L"multi:", 0) == 0) {
    const std::wstring_view text = tail(L"multi:");
    bytes = Utf16Bytes(text);
    bytes.insert(bytes.end(), text.empty() ? 2 : 4, 0);
  } else {
    Usage("data is hex:BYTES, sz:TEXT or multi:TEXT, not " + Narrow(data));
  }
  return bytes;
}

// ---- the system's reg.exe ----

namespace {

// The system's own reg.exe, by its full path: an elevated runner starts
// nothing that a folder on the way could have planted.
std::wstring SystemProgram(const wchar_t* name) {
  wchar_t folder[MAX_PATH]{};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) Fail("no system folder (error " + std::to_string(::GetLastError()) + ")");
  return std::wstring(folder) + L"\\" + name;
}

struct Captured {
  DWORD exitCode = 0;
  std::string output;
};

// Runs COMMAND-LINE with its output (both streams) into a pipe, read to the
// end, within TIMEOUT.
Captured RunCaptured(const std::wstring& program, std::wstring commandLine, milliseconds timeout) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    Fail("cannot make a pipe (error " + std::to_string(::GetLastError()) + ")");
  UniqueHandle reader(readEnd);
  UniqueHandle writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started)) {
    Fail("cannot start " + Narrow(program) + " (error " + std::to_string(::GetLastError()) + ")");
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  writer.reset();
  Captured captured;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
    captured.output.append(buffer, read);
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    Fail(Narrow(program) + " did not end within " + std::to_string(timeout.count()) + " ms");
  }
  ::GetExitCodeProcess(process.get(), &captured.exitCode);
  return captured;
}

}  // namespace

// The one reader that shares no code with the driver or the program. It is
// only asked for a value that must be there, so any failure of it is a
// failure, whatever it printed.
void ExpectStoredByRegExe(const Root& root, DWORD wanted) {
  const std::wstring reg = SystemProgram(L"reg.exe");
  const std::wstring key = Widen(root.name) + L"\\" + policyKey;
  const Captured result = RunCaptured(reg, L"reg.exe query \"" + key + L"\" /v " + policyValue, milliseconds{30000});
  std::string flat = result.output;
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (result.exitCode != 0) {
    Fail("reg.exe query under " + root.name + " ended with exit code " + ExitText(result.exitCode) + ": " + flat);
  }
  std::string held;
  std::size_t at = 0;
  while (at < result.output.size()) {
    std::size_t end = result.output.find('\n', at);
    if (end == std::string::npos) end = result.output.size();
    const std::vector<std::string> words = Words(result.output.substr(at, end - at));
    at = end + 1;
    if (words.size() >= 3 && words[0] == Narrow(policyValue)) {
      std::string number = words[2];
      if (!number.empty() && number.back() == '\r') number.pop_back();
      held = words[1] + " " + number;
      if (words[1] == "REG_DWORD") {
        try {
          if (std::stoull(number, nullptr, 0) == wanted) return;
        } catch (const std::exception&) {
        }
      }
      break;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "REG_DWORD 0x%lx", static_cast<unsigned long>(wanted));
  Fail("reg.exe reads " + root.name + " as '" + (held.empty() ? "nothing" : held) + "', expected " + text +
       "; it printed: " + flat);
}

}  // namespace sorvane::driver
