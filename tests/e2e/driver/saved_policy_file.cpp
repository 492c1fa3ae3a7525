#include "tests/e2e/driver/saved_policy_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace sorvane::driver {
namespace {

// "sorvane-kit saved policy 1" was a file of values only, without subkeys or
// owners: a copy of that kind is refused, never half restored.
constexpr std::string_view header = "sorvane-kit saved policy 2";
constexpr char empty = '-';  // an empty name, path or data, which hex would leave as nothing

// ---- SHA-256 (FIPS 180-4) ----

constexpr std::array<std::uint32_t, 64> roundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<std::uint32_t, 8> v = state;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + roundConstants[i] + w[i];
    const std::uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + majority;
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (std::size_t i = 0; i < 8; ++i) state[i] += v[i];
}

// ---- hex ----

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string HexField(const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() ? std::string(1, empty) : Hex(bytes.data(), bytes.size());
}

// UTF-16 code units little-endian, as the registry stores names.
std::string HexField(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return HexField(bytes);
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Refuse(int line, std::string why) { throw SavedFileError{line, std::move(why)}; }

std::vector<std::uint8_t> BytesField(std::string_view field, int line, const char* what) {
  if (field.size() == 1 && field[0] == empty) return {};
  if (field.empty() || field.size() % 2 != 0) Refuse(line, std::string(what) + " is not whole bytes of hex");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const int high = Digit(field[i]);
    const int low = Digit(field[i + 1]);
    if (high < 0 || low < 0) Refuse(line, std::string(what) + " is not hex");
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::u16string TextField(std::string_view field, int line, const char* what) {
  const std::vector<std::uint8_t> bytes = BytesField(field, line, what);
  if (bytes.size() % 2 != 0) Refuse(line, std::string(what) + " is not whole UTF-16 code units");
  std::u16string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  return text;
}

std::uint32_t NumberField(std::string_view field, int line, const char* what) {
  if (field.empty() || field.size() > 10 || (field.size() > 1 && field[0] == '0'))
    Refuse(line, std::string(what) + " is not a number");
  std::uint64_t number = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') Refuse(line, std::string(what) + " is not a number");
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > 0xFFFFFFFFu) Refuse(line, std::string(what) + " is out of range");
  return static_cast<std::uint32_t>(number);
}

// Printable ASCII without blanks: everything SDDL is made of.
bool IsSddl(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    const std::size_t blank = line.find(' ', at);
    fields.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) return fields;
    at = blank + 1;
  }
}

std::u16string ParentOf(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::string KeyName(std::string_view root, std::string_view keyPath, const std::u16string& path) {
  std::string name = std::string(root) + "\\" + std::string(keyPath);
  if (!path.empty()) name += "\\" + Printable(path);
  return name;
}

std::string Describe(const SavedValue& value) {
  return "type " + std::to_string(value.type) + ", " + std::to_string(value.data.size()) +
         " bytes: " + (value.data.empty() ? std::string("(none)") : Hex(value.data.data(), value.data.size()));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(bytes);
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((bits >> shift) & 0xFF);
  for (std::size_t at = 0; at < message.size(); at += 64)
    Compress(state, reinterpret_cast<const std::uint8_t*>(message.data() + at));
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return Hex(digest.data(), digest.size());
}

std::string Printable(std::u16string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    char escaped[16];
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
      out += escaped;
    } else if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out + "'";
}

// One record a line; every name, path and data in hex, so that no blank,
// line feed or empty name can shift a field:
//   root ROOT present|absent
//   key ROOT PATH SDDL            (PATH below the policy key, - for the key itself)
//   value TYPE NAME DATA          (of the key above it)
//   end COUNT SHA256              (the records above, and the hash of every line before this one)
std::string FormatSavedPolicy(const SavedPolicy& policy) {
  std::string text = std::string(header) + "\n";
  std::size_t records = 0;
  const auto add = [&](const std::string& line) {
    text += line + "\n";
    ++records;
  };
  for (const SavedRoot& root : policy) {
    add("root " + root.name + (root.present ? " present" : " absent"));
    for (const SavedKey& key : root.keys) {
      add("key " + root.name + " " + HexField(key.path) + " " + key.security);
      for (const SavedValue& value : key.values)
        add("value " + std::to_string(value.type) + " " + HexField(value.name) + " " + HexField(value.data));
    }
  }
  return text + "end " + std::to_string(records) + " " + Sha256Hex(text) + "\n";
}

SavedPolicy ParseSavedPolicy(std::string_view text) {
  // The lines as written, whichever line ends the copy has; the hash is over
  // the text as this kit writes it, with LF.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) Refuse(0, "the file is empty");
  if (lines.front() != header)
    Refuse(1, "not a saved policy of this kit (its first line is not '" + std::string(header) + "')");
  if (lines.back().substr(0, 4) != "end ")
    Refuse(static_cast<int>(lines.size()), "the file has no end line: it was cut short");

  std::string canonical;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) canonical += std::string(lines[i]) + "\n";
  const int last = static_cast<int>(lines.size());
  const std::vector<std::string_view> end = Fields(lines.back());
  if (end.size() != 3) Refuse(last, "the end line is not 'end COUNT SHA256'");
  if (NumberField(end[1], last, "the end line's count") != lines.size() - 2)
    Refuse(last, "the end line counts " + std::string(end[1]) + " records, the file holds " +
                     std::to_string(lines.size() - 2) + ": lines were lost or added");
  if (end[2] != Sha256Hex(canonical)) Refuse(last, "the end line's SHA-256 does not match: the file was changed");

  SavedPolicy policy;
  std::set<std::string> roots;
  std::set<std::u16string> paths;
  std::set<std::u16string> names;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const std::vector<std::string_view> f = Fields(lines[i]);
    if (f[0] == "root" && f.size() == 3) {
      const std::string name(f[1]);
      if (name != "HKLM" && name != "HKCU") Refuse(number, "unknown root " + name);
      if (!roots.insert(name).second) Refuse(number, "root " + name + " twice");
      if (f[2] != "present" && f[2] != "absent") Refuse(number, "a root is present or absent");
      policy.push_back({name, f[2] == "present", {}});
      paths.clear();
    } else if (f[0] == "key" && f.size() == 4) {
      if (policy.empty() || f[1] != policy.back().name) Refuse(number, "a key outside its root's lines");
      SavedRoot& root = policy.back();
      if (!root.present) Refuse(number, "a key under a root saved as absent");
      SavedKey key{TextField(f[2], number, "the key's path"), std::string(f[3]), {}};
      if (!IsSddl(key.security)) Refuse(number, "the key's security is not SDDL");
      if (root.keys.empty() != key.path.empty()) Refuse(number, "the policy key itself must come first, and once");
      if (!key.path.empty() && !paths.count(ParentOf(key.path)))
        Refuse(number, "the key " + Printable(key.path) + " comes before its parent");
      if (!paths.insert(key.path).second) Refuse(number, "the key " + Printable(key.path) + " twice");
      root.keys.push_back(std::move(key));
      names.clear();
    } else if (f[0] == "value" && f.size() == 4) {
      if (policy.empty() || policy.back().keys.empty()) Refuse(number, "a value before its key");
      SavedValue value{TextField(f[2], number, "the value's name"), NumberField(f[1], number, "the value's type"),
                       BytesField(f[3], number, "the value's data")};
      if (!names.insert(value.name).second) Refuse(number, "the value " + Printable(value.name) + " twice");
      policy.back().keys.back().values.push_back(std::move(value));
    } else {
      Refuse(number, "unreadable line");
    }
  }
  for (const SavedRoot& root : policy) {
    if (root.present && root.keys.empty()) Refuse(0, "root " + root.name + " is present without its key");
  }
  return policy;
}

std::vector<std::string> PolicyDifferences(const SavedPolicy& was, const SavedPolicy& now, std::string_view keyPath) {
  std::vector<std::string> differences;
  const auto say = [&](std::string line) { differences.push_back(std::move(line)); };
  std::map<std::string, const SavedRoot*> nowRoots;
  for (const SavedRoot& root : now) nowRoots[root.name] = &root;
  for (const SavedRoot& before : was) {
    const auto found = nowRoots.find(before.name);
    if (found == nowRoots.end()) {
      say(before.name + ": not read after the run");
      continue;
    }
    const SavedRoot& after = *found->second;
    nowRoots.erase(found);
    std::map<std::u16string, const SavedKey*> afterKeys;
    for (const SavedKey& key : after.keys) afterKeys[key.path] = &key;
    for (const SavedKey& key : before.keys) {
      const std::string name = KeyName(before.name, keyPath, key.path);
      const auto match = afterKeys.find(key.path);
      if (match == afterKeys.end()) {
        say(name + ": the key is missing (it was there before the run)");
        continue;
      }
      const SavedKey& other = *match->second;
      afterKeys.erase(match);
      if (other.security != key.security) say(name + ": security " + other.security + ", was " + key.security);
      std::map<std::u16string, const SavedValue*> afterValues;
      for (const SavedValue& value : other.values) afterValues[value.name] = &value;
      for (const SavedValue& value : key.values) {
        const auto same = afterValues.find(value.name);
        if (same == afterValues.end()) {
          say(name + ": the value " + Printable(value.name) + " is missing (was " + Describe(value) + ")");
          continue;
        }
        if (same->second->type != value.type || same->second->data != value.data)
          say(name + ": the value " + Printable(value.name) + " is " + Describe(*same->second) + ", was " +
              Describe(value));
        afterValues.erase(same);
      }
      for (const auto& [valueName, value] : afterValues)
        say(name + ": the value " + Printable(valueName) + " was not there before the run (" + Describe(*value) + ")");
    }
    for (const auto& [path, key] : afterKeys)
      say(KeyName(before.name, keyPath, path) + ": the key was not there before the run");
  }
  for (const auto& [name, root] : nowRoots) say(name + ": read after the run but not saved before it");
  return differences;
}

}  // namespace sorvane::driver
