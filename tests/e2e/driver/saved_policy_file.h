// The saved policy file of the test kit: what the kit found under both
// policy keys before it changed anything, written so that it can be read
// back exactly, and so that a copy cut short, edited or mixed up with
// another file is refused rather than restored.
//
// Plain C++ with no Windows headers: the format, its checks and the
// comparison of two trees are tested natively; saved_policy.cpp reads and
// writes the registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::driver {

// A registry value as the registry holds it: any name (the unnamed value
// is the empty one), any type number, any bytes.
struct SavedValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const SavedValue&) const = default;
};

// One key of a policy tree: its path below the policy key (empty for the
// policy key itself, subkeys joined by '\'), its security descriptor as SDDL
// (owner, group, DACL with its flags, mandatory label), and its values.
struct SavedKey {
  std::u16string path;
  std::string security;
  std::vector<SavedValue> values;
  bool operator==(const SavedKey&) const = default;
};

// The policy key under one root (HKLM or HKCU): absent, or present with its
// whole tree, every key after its parent.
struct SavedRoot {
  std::string name;
  bool present = false;
  std::vector<SavedKey> keys;
  bool operator==(const SavedRoot&) const = default;
};

using SavedPolicy = std::vector<SavedRoot>;

// A saved file that cannot be trusted, with the line that gave it away
// (0 for the file as a whole).
struct SavedFileError {
  int line = 0;
  std::string why;
};

std::string FormatSavedPolicy(const SavedPolicy& policy);

// Throws SavedFileError. Line ends may be LF or CRLF (a copy opened and
// saved in Notepad), nothing else about the text may differ.
SavedPolicy ParseSavedPolicy(std::string_view text);

// Every way in which NOW differs from WAS, one line each, the key named as
// ROOT\KEY-PATH\SUBKEY; empty when they are the same.
std::vector<std::string> PolicyDifferences(const SavedPolicy& was, const SavedPolicy& now, std::string_view keyPath);

// A name or path as a person reads it in a message: UTF-8, quoted, with
// control characters as \xNN.
std::string Printable(std::u16string_view text);

std::string Sha256Hex(std::string_view bytes);

}  // namespace sorvane::driver
