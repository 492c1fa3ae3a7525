#include "tests/e2e/driver/saved_policy.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <optional>
#include <set>

#include "platform/unique_handle.h"
#include "tests/e2e/driver/driver.h"
#include "tests/expected_texts.h"

namespace sorvane::driver {
namespace {

using platform::UniqueHkey;

// Owner, group, DACL and the mandatory label: everything of a key's
// descriptor but the audit SACL, which needs SeSecurityPrivilege to read
// and which no scenario touches.
constexpr SECURITY_INFORMATION everything =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
// While a tree is put back, a key that shuts Administrators out is opened up
// for them alone; its own descriptor comes back last.
constexpr wchar_t administratorsOnly[] = L"D:P(A;;KA;;;BA)(A;;KA;;;SY)";
constexpr wchar_t administratorsOwn[] = L"O:BA";

struct RootKey {
  const char* name;
  HKEY key;
};
const RootKey roots[] = {{"HKLM", HKEY_LOCAL_MACHINE}, {"HKCU", HKEY_CURRENT_USER}};

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::u16string ParentOf(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string LastPart(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string Join(const std::u16string& path, const std::u16string& name) {
  return path.empty() ? name : path + u"\\" + name;
}

std::string KeyText(const char* root, const std::u16string& path) {
  std::string text = std::string(root) + "\\" + Narrow(sorvane::expected::policyKey);
  if (!path.empty()) text += "\\" + Printable(path);
  return text;
}

std::string CallFailed(const std::string& what, const char* root, const std::u16string& path, LSTATUS status) {
  return "cannot " + what + " " + KeyText(root, path) + " (error " + std::to_string(status) + ")";
}

// ---- reading ----

std::string SecurityOf(HKEY key, const char* root, const std::u16string& path) {
  DWORD size = 0;
  ::RegGetKeySecurity(key, everything, nullptr, &size);
  std::vector<BYTE> descriptor(std::max<DWORD>(size, 1));
  const LSTATUS status = ::RegGetKeySecurity(key, everything, descriptor.data(), &size);
  if (status != ERROR_SUCCESS) Fail(CallFailed("read the security of", root, path, status));
  platform::UniqueAny<wchar_t*, FreeLocalText> text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, everything,
                                                              text.put(), nullptr)) {
    Fail("cannot write the security of " + KeyText(root, path) + " as SDDL (error " + std::to_string(::GetLastError()) +
         ")");
  }
  return Narrow(text.get());
}

std::vector<SavedValue> ValuesOf(HKEY key, const char* root, const std::u16string& path) {
  std::vector<SavedValue> values;
  for (DWORD index = 0;; ++index) {
    // The longest name the registry allows, and the data's size asked first.
    std::vector<wchar_t> name(16384);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) return values;
    if (status != ERROR_SUCCESS) Fail(CallFailed("list the values of", root, path, status));
    std::vector<BYTE> data(std::max<DWORD>(size, 1));
    nameLength = static_cast<DWORD>(name.size());
    status = ::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) Fail(CallFailed("read the values of", root, path, status));
    data.resize(size);
    values.push_back({std::u16string(name.data(), name.data() + nameLength), type, std::move(data)});
  }
}

std::vector<std::u16string> SubkeysOf(HKEY key, const char* root, const std::u16string& path) {
  std::vector<std::u16string> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // a key name is at most 255 characters
    DWORD length = 256;
    const LSTATUS status = ::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return names;
    if (status != ERROR_SUCCESS) Fail(CallFailed("list the subkeys of", root, path, status));
    names.emplace_back(name, name + length);
  }
}

void ReadKey(HKEY key, const char* root, const std::u16string& path, std::vector<SavedKey>& keys) {
  keys.push_back({path, SecurityOf(key, root, path), ValuesOf(key, root, path)});
  for (const std::u16string& name : SubkeysOf(key, root, path)) {
    UniqueHkey subkey;
    const LSTATUS status = ::RegOpenKeyExW(key, Wide(name).c_str(), 0, KEY_READ, subkey.put());
    if (status != ERROR_SUCCESS) Fail(CallFailed("open", root, Join(path, name), status));
    ReadKey(subkey.get(), root, Join(path, name), keys);
  }
}

// ---- putting back ----

// Administrators hold SeRestorePrivilege and SeTakeOwnershipPrivilege, but
// disabled: a key's owner can only be given back (to SYSTEM, say) with the
// first, and a key that shuts Administrators out only opened with the
// second. A privilege the token lacks stays off; what it then cannot do is
// reported key by key.
void EnablePrivileges() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  const platform::UniqueHandle token(raw);
  for (const wchar_t* name : {SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
    }
  }
}

LSTATUS SetSecurity(HKEY parent, const std::wstring& name, REGSAM access, SECURITY_INFORMATION what,
                    const wchar_t* sddl) {
  platform::UniqueAny<void*, FreeLocalMemory> descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr)) {
    return static_cast<LSTATUS>(::GetLastError());
  }
  UniqueHkey key;
  LSTATUS status = ::RegOpenKeyExW(parent, name.c_str(), 0, access, key.put());
  if (status == ERROR_SUCCESS) status = ::RegSetKeySecurity(key.get(), what, descriptor.get());
  return status;
}

// The key with every right, for what is put back inside it. A key whose
// DACL keeps Administrators out is first given to them (take ownership),
// then opened to them alone until its own descriptor comes back.
std::optional<UniqueHkey> OpenFully(HKEY parent, const std::wstring& name, const char* root, const std::u16string& path,
                                    std::vector<std::string>& failures) {
  UniqueHkey key;
  LSTATUS status = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put());
  if (status == ERROR_ACCESS_DENIED) {
    status = SetSecurity(parent, name, WRITE_DAC, DACL_SECURITY_INFORMATION, administratorsOnly);
    if (status == ERROR_ACCESS_DENIED) {
      status = SetSecurity(parent, name, WRITE_OWNER, OWNER_SECURITY_INFORMATION, administratorsOwn);
      if (status == ERROR_SUCCESS)
        status = SetSecurity(parent, name, WRITE_DAC, DACL_SECURITY_INFORMATION, administratorsOnly);
    }
    if (status == ERROR_SUCCESS) status = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put());
  }
  if (status != ERROR_SUCCESS) {
    failures.push_back(CallFailed("open", root, path, status));
    return std::nullopt;
  }
  return key;
}

// Deletes a key that was not there before the run, with everything below
// it, opening each level first where its DACL keeps Administrators out.
void DeleteTree(HKEY parent, const std::wstring& name, const char* root, const std::u16string& path,
                std::vector<std::string>& failures) {
  const std::optional<UniqueHkey> key = OpenFully(parent, name, root, path, failures);
  if (!key) return;
  std::vector<std::u16string> subkeys;
  try {
    subkeys = SubkeysOf(key->get(), root, path);
  } catch (const Failure& failure) {
    failures.push_back(failure.why);
    return;
  }
  for (const std::u16string& subkey : subkeys) DeleteTree(key->get(), Wide(subkey), root, Join(path, subkey), failures);
  const LSTATUS status = ::RegDeleteKeyW(parent, name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    failures.push_back(CallFailed("delete", root, path, status));
}

// One saved key and everything below it. Only what differs is written: a key
// that is as saved is only read, so a key that Administrators may read but
// not change (a SYSTEM-owned one, say) is no failure while it is unchanged.
// Each key's descriptor comes back after everything below it, so that no key
// is shut before the work inside it is done.
void PutBack(HKEY parent, const std::wstring& name, const SavedRoot& saved, const SavedKey& savedKey,
             std::vector<std::string>& failures) {
  const char* root = saved.name == "HKLM" ? "HKLM" : "HKCU";
  const std::u16string& path = savedKey.path;
  UniqueHkey opened;
  bool full = false;
  LSTATUS status = ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, opened.put());
  std::optional<UniqueHkey> key;
  if (status == ERROR_SUCCESS) {
    key = std::move(opened);
  } else if (status == ERROR_FILE_NOT_FOUND) {
    status = ::RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               opened.put(), nullptr);
    if (status == ERROR_SUCCESS) {
      key = std::move(opened);
      full = true;
    } else {
      failures.push_back(CallFailed("create", root, path, status));
    }
  } else if (status == ERROR_ACCESS_DENIED) {
    key = OpenFully(parent, name, root, path, failures);
    full = key.has_value();
  } else {
    failures.push_back(CallFailed("open", root, path, status));
  }
  if (!key) return;

  try {
    const std::vector<SavedValue> values = ValuesOf(key->get(), root, path);
    std::vector<std::u16string> extraValues;
    for (const SavedValue& value : values) {
      if (std::none_of(savedKey.values.begin(), savedKey.values.end(),
                       [&](const SavedValue& v) { return v.name == value.name; })) {
        extraValues.push_back(value.name);
      }
    }
    std::vector<const SavedValue*> changedValues;
    for (const SavedValue& value : savedKey.values) {
      if (std::find(values.begin(), values.end(), value) == values.end()) changedValues.push_back(&value);
    }
    // The saved subkeys directly below this one, by name.
    std::vector<const SavedKey*> children;
    std::set<std::u16string> childNames;
    for (const SavedKey& other : saved.keys) {
      if (other.path.empty() || ParentOf(other.path) != path) continue;
      children.push_back(&other);
      childNames.insert(LastPart(other.path));
    }
    std::vector<std::u16string> extraKeys;
    for (const std::u16string& subkey : SubkeysOf(key->get(), root, path)) {
      if (!childNames.count(subkey)) extraKeys.push_back(subkey);
    }

    if (!full && (!extraValues.empty() || !changedValues.empty() || !extraKeys.empty())) {
      key.reset();
      key = OpenFully(parent, name, root, path, failures);
      if (!key) return;
    }
    for (const std::u16string& value : extraValues) {
      status = ::RegDeleteValueW(key->get(), Wide(value).c_str());
      if (status != ERROR_SUCCESS)
        failures.push_back(CallFailed("delete the value " + Printable(value) + " of", root, path, status));
    }
    for (const SavedValue* value : changedValues) {
      status =
          ::RegSetValueExW(key->get(), Wide(value->name).c_str(), 0, value->type,
                           value->data.empty() ? nullptr : value->data.data(), static_cast<DWORD>(value->data.size()));
      if (status != ERROR_SUCCESS)
        failures.push_back(CallFailed("put back the value " + Printable(value->name) + " of", root, path, status));
    }
    for (const std::u16string& subkey : extraKeys)
      DeleteTree(key->get(), Wide(subkey), root, Join(path, subkey), failures);
    for (const SavedKey* child : children) PutBack(key->get(), Wide(LastPart(child->path)), saved, *child, failures);
    if (SecurityOf(key->get(), root, path) == savedKey.security) return;
  } catch (const Failure& failure) {
    failures.push_back(failure.why);
  }
  key.reset();

  // Owner, group, DACL and label in one call: Wine resets a key's owner and
  // group when its DACL alone is set, and Windows takes them together too.
  status =
      SetSecurity(parent, name, READ_CONTROL | WRITE_DAC | WRITE_OWNER, everything, Widen(savedKey.security).c_str());
  if (status != ERROR_SUCCESS) failures.push_back(CallFailed("put back the security of", root, path, status));
}

}  // namespace

SavedPolicy ReadPolicyTrees() {
  SavedPolicy policy;
  for (const RootKey& root : roots) {
    SavedRoot saved{root.name, false, {}};
    UniqueHkey key;
    const LSTATUS status = ::RegOpenKeyExW(root.key, sorvane::expected::policyKey, 0, KEY_READ, key.put());
    if (status == ERROR_SUCCESS) {
      saved.present = true;
      ReadKey(key.get(), root.name, u"", saved.keys);
    } else if (status != ERROR_FILE_NOT_FOUND) {
      Fail(CallFailed("open", root.name, u"", status));
    }
    policy.push_back(std::move(saved));
  }
  return policy;
}

std::vector<std::string> RestorePolicyTrees(const SavedPolicy& saved) {
  EnablePrivileges();
  std::vector<std::string> failures;
  for (const SavedRoot& savedRoot : saved) {
    const auto root =
        std::find_if(std::begin(roots), std::end(roots), [&](const RootKey& r) { return savedRoot.name == r.name; });
    if (root == std::end(roots)) {
      failures.push_back("no root " + savedRoot.name);
      continue;
    }
    if (savedRoot.present) {
      PutBack(root->key, sorvane::expected::policyKey, savedRoot, savedRoot.keys.front(), failures);
    } else {
      UniqueHkey existing;
      if (::RegOpenKeyExW(root->key, sorvane::expected::policyKey, 0, KEY_READ, existing.put()) !=
          ERROR_FILE_NOT_FOUND) {
        existing.reset();
        DeleteTree(root->key, sorvane::expected::policyKey, root->name, u"", failures);
      }
    }
  }
  try {
    for (std::string& difference : PolicyDifferences(saved, ReadPolicyTrees(), Narrow(sorvane::expected::policyKey)))
      failures.push_back(std::move(difference));
  } catch (const Failure& failure) {
    failures.push_back("cannot read the policy keys back: " + failure.why);
  }
  return failures;
}

}  // namespace sorvane::driver
