#include "tests/e2e/driver/saved_policy.h"

#include "tests/e2e/driver/registry.h"

namespace sorvane::driver {

// ---- the saved policy ----

namespace {

std::string HexOf(const std::vector<BYTE>& data) {
  std::string hex;
  char pair[3];
  for (const BYTE b : data) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

SavedKey SaveKey(const Root& root) {
  SavedKey saved;
  saved.root = root.name;
  const std::optional<UniqueHkey> key = OpenExistingPolicyKey(root, KEY_QUERY_VALUE | READ_CONTROL);
  if (!key) return saved;
  saved.present = true;
  saved.dacl = KeyDacl(root);
  for (DWORD index = 0;; ++index) {
    std::vector<wchar_t> name(16384);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegEnumValueW(key->get(), index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) FailCall("list the policy key's values", root, status);
    SavedValue value{std::wstring(name.data(), nameLength), type, std::vector<BYTE>(size)};
    nameLength = static_cast<DWORD>(name.size());
    status = ::RegEnumValueW(key->get(), index, name.data(), &nameLength, nullptr, &value.type,
                             value.data.empty() ? nullptr : value.data.data(), &size);
    if (status != ERROR_SUCCESS) FailCall("read the policy key's values", root, status);
    value.data.resize(size);
    saved.values.push_back(std::move(value));
  }
  return saved;
}

}  // namespace

// One line each: "key ROOT present|absent", "dacl ROOT SDDL",
// "value ROOT TYPE HEX NAME" (the name last: it may hold blanks).
std::string SavedText(const std::vector<SavedKey>& savedKeys) {
  std::string text = "sorvane-kit saved policy 1\n";
  for (const SavedKey& key : savedKeys) {
    text += "key " + key.root + (key.present ? " present\n" : " absent\n");
    if (!key.present) continue;
    text += "dacl " + key.root + " " + Narrow(key.dacl) + "\n";
    for (const SavedValue& value : key.values) {
      text += "value " + key.root + " " + std::to_string(value.type) + " " +
              (value.data.empty() ? "-" : HexOf(value.data)) + " " + Narrow(value.name) + "\n";
    }
  }
  return text;
}

std::vector<SavedKey> ParseSaved(const std::string& text, const std::wstring& file) {
  std::vector<SavedKey> savedKeys;
  std::size_t at = 0;
  int number = 0;
  bool header = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (!header) {
      if (line != "sorvane-kit saved policy 1") FileError(file, number, "not a saved policy of this kit");
      header = true;
    } else if (words[0] == "key" && words.size() == 3) {
      savedKeys.push_back({words[1], words[2] == "present", {}, {}});
    } else if (words[0] == "dacl" && words.size() == 3 && !savedKeys.empty()) {
      savedKeys.back().dacl = Widen(words[2]);
    } else if (words[0] == "value" && words.size() >= 5 && !savedKeys.empty()) {
      std::size_t from = 0;
      for (int i = 0; i < 4; ++i) from = line.find_first_not_of(' ', line.find(' ', from));
      savedKeys.back().values.push_back({Widen(line.substr(from)), static_cast<DWORD>(std::stoul(words[2])),
                                         words[3] == "-" ? std::vector<BYTE>{} : ParseHex(Widen(words[3]))});
    } else {
      FileError(file, number, "unreadable line");
    }
  }
  if (!header) Usage(Narrow(file) + " is empty");
  return savedKeys;
}

namespace {

// Back as saved: an absent key is deleted; a present one gets its
// permissions back first (a run stopped while a key was read-only leaves it
// so), then every saved value, and loses the policy value if it had none.
void RestoreKey(const SavedKey& saved) {
  const Root root = ParseRoot(Widen(saved.root));
  if (!saved.present) {
    DeleteKey(root);
    return;
  }
  SetKeyDacl(root, saved.dacl);
  const UniqueHkey key = OpenPolicyKey(root, KEY_SET_VALUE);
  bool hadPolicy = false;
  for (const SavedValue& value : saved.values) {
    hadPolicy = hadPolicy || ::CompareStringOrdinal(value.name.c_str(), -1, policyValue, -1, TRUE) == CSTR_EQUAL;
    const LSTATUS status =
        ::RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                         static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) FailCall("put back the value " + Narrow(value.name), root, status);
  }
  if (!hadPolicy) Store(root, std::nullopt);
}

}  // namespace

std::vector<SavedKey> SaveBothKeys() { return {SaveKey(ParseRoot(L"HKLM")), SaveKey(ParseRoot(L"HKCU"))}; }

// Puts back and checks: what is there afterwards must read as what was saved.
std::string RestoreAndCheck(const std::vector<SavedKey>& saved) {
  for (const SavedKey& key : saved) RestoreKey(key);
  const std::string now = SavedText(SaveBothKeys());
  const std::string was = SavedText(saved);
  if (now != was) Fail("after putting the policy back, it reads\n" + now + "instead of\n" + was);
  return "the policy keys, their values and permissions are as they were before the run";
}

}  // namespace sorvane::driver
