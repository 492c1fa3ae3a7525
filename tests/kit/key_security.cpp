// The kit's tests' own hand on the policy keys' security descriptors,
// sharing no code with the driver that saves and restores them: a bug in the
// driver's reading cannot hide itself here, and state is planted without it.
//
//   sorvane_key_security.exe read        for HKLM and HKCU, "ROOT absent" or
//                                        each key of the policy tree as
//                                        "ROOT\PATH SDDL", sorted
//   sorvane_key_security.exe set ROOT\PATH SDDL
//                                        owner, group, DACL and label of one
//                                        key of the tree (ROOT alone: the
//                                        policy key itself)
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t policyKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
constexpr SECURITY_INFORMATION wanted =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;

bool Walk(HKEY key, const std::wstring& name, std::vector<std::wstring>& lines) {
  DWORD size = 0;
  ::RegGetKeySecurity(key, wanted, nullptr, &size);
  std::vector<BYTE> descriptor(size + 1);
  wchar_t* sddl = nullptr;
  if (::RegGetKeySecurity(key, wanted, descriptor.data(), &size) != ERROR_SUCCESS ||
      !::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, wanted, &sddl,
                                                              nullptr)) {
    std::fwprintf(stderr, L"cannot read the security of %ls\n", name.c_str());
    return false;
  }
  lines.push_back(name + L" " + sddl);
  ::LocalFree(sddl);
  bool ok = true;
  for (DWORD index = 0;; ++index) {
    wchar_t child[256];
    DWORD length = 256;
    const LSTATUS status = ::RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    HKEY sub = nullptr;
    if (status != ERROR_SUCCESS || ::RegOpenKeyExW(key, child, 0, KEY_READ, &sub) != ERROR_SUCCESS) {
      std::fwprintf(stderr, L"cannot open below %ls\n", name.c_str());
      return false;
    }
    ok = Walk(sub, name + L"\\" + child, lines) && ok;
    ::RegCloseKey(sub);
  }
  return ok;
}

struct Root {
  const wchar_t* name;
  HKEY key;
};
const Root roots[] = {{L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKCU", HKEY_CURRENT_USER}};

int Set(const std::wstring& where, const wchar_t* sddl) {
  const std::wstring rootName = where.substr(0, where.find(L'\\'));
  const Root* root = nullptr;
  for (const Root& r : roots) {
    if (rootName == r.name) root = &r;
  }
  if (root == nullptr) {
    std::fwprintf(stderr, L"no root %ls\n", rootName.c_str());
    return 2;
  }
  const std::wstring path =
      std::wstring(policyKey) + (where.size() > rootName.size() ? where.substr(rootName.size()) : L"");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    std::fwprintf(stderr, L"not SDDL: %ls\n", sddl);
    return 2;
  }
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(root->key, path.c_str(), 0, READ_CONTROL | WRITE_DAC | WRITE_OWNER, &key);
  if (status == ERROR_SUCCESS) {
    status = ::RegSetKeySecurity(key, wanted, descriptor);
    ::RegCloseKey(key);
  }
  ::LocalFree(descriptor);
  if (status != ERROR_SUCCESS)
    std::fwprintf(stderr, L"cannot set %ls (error %ld)\n", where.c_str(), static_cast<long>(status));
  return status == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"set") return Set(argv[2], argv[3]);
  if (argc != 2 || std::wstring(argv[1]) != L"read") {
    std::fwprintf(stderr, L"usage: sorvane_key_security read | set ROOT[\\PATH] SDDL\n");
    return 2;
  }
  std::vector<std::wstring> lines;
  bool ok = true;
  for (const auto& root : roots) {
    HKEY key = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(root.key, policyKey, 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
      lines.push_back(std::wstring(root.name) + L" absent");
      continue;
    }
    if (status != ERROR_SUCCESS) {
      std::fwprintf(stderr, L"cannot open %ls\\%ls (error %ld)\n", root.name, policyKey, static_cast<long>(status));
      ok = false;
      continue;
    }
    ok = Walk(key, root.name, lines) && ok;
    ::RegCloseKey(key);
  }
  std::sort(lines.begin(), lines.end());
  // UTF-8, so that a key named outside ASCII reads the same in every code page.
  for (const std::wstring& line : lines) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, text.data(), size, nullptr, nullptr);
    std::printf("%s\n", text.c_str());
  }
  return ok ? 0 : 1;
}
