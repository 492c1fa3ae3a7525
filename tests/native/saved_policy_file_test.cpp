#include "tests/e2e/driver/saved_policy_file.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane::driver {
namespace {

TEST(Sha256, KnownDigests) {
  // FIPS 180-4's examples: one block, two blocks, and nothing.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> out;
  for (const int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Every shape a policy tree can take that the kit must keep: values named
// in every way the registry allows, of every type, and a tree of subkeys
// with security of their own.
SavedPolicy EveryShape() {
  SavedKey top{u"", "O:BAG:SYD:PAI(A;CI;KA;;;BA)(A;CI;KR;;;WD)", {}};
  top.values = {
      {u"NoDriveTypeAutoRun", 4, Bytes({0x95, 0, 0, 0})},
      {u"", 1, Bytes({'x', 0, 0, 0})},  // the unnamed value
      {u" leading and trailing blanks ", 1, {}},
      {u"line\nfeed\r\tand\x01control", 3, Bytes({0, 0xFF})},
      {u"caf\u00e9 \u4e2d \U0001F600", 7, Bytes({0, 0})},
      {std::u16string(16383, u'n'), 0x12345678, std::vector<std::uint8_t>(70000, 0xAB)},
      {u"-", 0xFFFFFFFF, {}},
      {u"end 3 x", 0, Bytes({'-'})},
  };
  SavedKey list{
      u"DisallowRun", "O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)S:(ML;;NW;;;HI)", {{u"1", 1, Bytes({'a', 0, 0, 0})}}};
  SavedKey deeper{u"DisallowRun\\inner key \u00e9", "O:BAG:SYD:(A;ID;KA;;;BA)", {}};
  SavedKey dash{u"-", "O:BAG:SYD:(A;;KA;;;BA)", {}};
  return {{"HKLM", true, {top, list, deeper, dash}}, {"HKCU", false, {}}};
}

TEST(SavedPolicyFile, EveryShapeComesBackExactly) {
  const SavedPolicy policy = EveryShape();
  const std::string text = FormatSavedPolicy(policy);
  EXPECT_EQ(ParseSavedPolicy(text), policy);
  // A copy that Notepad saved with CRLF line ends is the same file.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseSavedPolicy(crlf), policy);
  const SavedPolicy nothing{{"HKLM", false, {}}, {"HKCU", false, {}}};
  EXPECT_EQ(ParseSavedPolicy(FormatSavedPolicy(nothing)), nothing);
}

TEST(SavedPolicyFile, EveryCopyCutShortIsRefused) {
  const std::string text = FormatSavedPolicy(EveryShape());
  // All but the last line end: cut anywhere, it must not read as a policy.
  for (std::size_t length = 0; length + 1 < text.size(); length += (length < 400 ? 1 : 997)) {
    EXPECT_THROW(ParseSavedPolicy(text.substr(0, length)), SavedFileError)
        << "accepted the first " << length << " bytes";
  }
}

TEST(SavedPolicyFile, ChangedOrForeignFilesAreRefused) {
  const std::string text = FormatSavedPolicy(EveryShape());
  const std::size_t end = text.rfind("end ");
  std::string flipped = text;
  flipped[text.find("value 4 ") + 6] = '5';  // another type, hash unchanged
  std::string dropped = text;
  dropped.erase(text.find("key HKLM 2d00"),
                text.find('\n', text.find("key HKLM 2d00")) + 1 - text.find("key HKLM 2d00"));
  const struct {
    const char* what;
    std::string text;
    int line;  // where the fault is named; -1: any
  } cases[] = {
      {"a changed record", flipped, -1},
      {"a record lost, count and hash as before", dropped, -1},
      {"the old format", "sorvane-kit saved policy 1\nkey HKLM present\n", 1},
      {"another file", "Windows Registry Editor Version 5.00\r\n", 1},
      {"a line after the end line", text + "root HKCU absent\n", -1},
      {"no end line", text.substr(0, end), -1},
      {"an end line without its hash", text.substr(0, end) + "end 14\n", -1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    try {
      ParseSavedPolicy(c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SavedFileError& error) {
      if (c.line >= 0) {
        EXPECT_EQ(error.line, c.line) << c.what << ": " << error.why;
      }
    }
  }
}

// Records that a hash cannot catch, because this kit would never write them:
// each made into a well-formed file with its own end line.
TEST(SavedPolicyFile, RecordsOutOfOrderAreRefused) {
  const auto signed_ = [](std::string body, int records) {
    body = "sorvane-kit saved policy 2\n" + body;
    return body + "end " + std::to_string(records) + " " + Sha256Hex(body) + "\n";
  };
  const std::string key = "key HKLM - O:BAG:SYD:(A;;KA;;;BA)\n";
  const struct {
    const char* what;
    std::string body;
    int records;
  } cases[] = {
      {"a value before any key", "root HKLM present\nvalue 4 41 00\n", 2},
      {"a subkey before its parent", "root HKLM present\n" + key + "key HKLM 41005c004200 O:BA\n", 3},
      {"the policy key twice", "root HKLM present\n" + key + key, 3},
      {"a key under an absent root", "root HKLM absent\n" + key, 2},
      {"a present root without its key", "root HKLM present\n", 1},
      {"a root twice", "root HKLM absent\nroot HKLM absent\n", 2},
      {"an unknown root", "root HKCR absent\n", 1},
      {"a name of half a code unit", "root HKLM present\n" + key + "value 4 410 00\n", 3},
      {"a type past 32 bits", "root HKLM present\n" + key + "value 4294967296 41 00\n", 3},
      {"a value twice", "root HKLM present\n" + key + "value 1 41 -\nvalue 2 41 -\n", 4},
      {"blanks in security", "root HKLM present\nkey HKLM - O:BA G:SY\n", 2},
      {"two blanks between fields", "root  HKLM present\n", 1},
  };
  for (const auto& c : cases) {
    try {
      ParseSavedPolicy(signed_(c.body, c.records));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SavedFileError& error) {
      EXPECT_FALSE(error.why.empty()) << c.what;
    }
  }
}

TEST(SavedPolicyFile, DifferencesNameEveryChange) {
  const SavedPolicy was = EveryShape();
  EXPECT_TRUE(PolicyDifferences(was, was, "P").empty());

  SavedPolicy now = was;
  SavedRoot& hklm = now[0];
  hklm.keys.erase(hklm.keys.begin() + 1);                      // DisallowRun lost
  hklm.keys[0].security = "O:SYG:SYD:P(A;;KR;;;WD)";           // another owner
  hklm.keys[0].values[0].data = Bytes({0x91, 0, 0, 0});        // another value
  hklm.keys[0].values.erase(hklm.keys[0].values.begin() + 1);  // the unnamed value lost
  hklm.keys[0].values.push_back({u"added", 4, Bytes({1, 0, 0, 0})});
  hklm.keys.push_back({u"new", "O:BA", {}});
  now[1] = {"HKCU", true, {{u"", "O:BA", {}}}};
  const std::vector<std::string> differences = PolicyDifferences(was, now, "P");
  const char* expected[] = {
      "HKLM\\P\\'DisallowRun': the key is missing",
      "HKLM\\P: security O:SYG:SYD:P(A;;KR;;;WD), was O:BAG:SYD:PAI",
      "HKLM\\P: the value 'NoDriveTypeAutoRun' is type 4, 4 bytes: 91000000, was type 4, 4 bytes: 95000000",
      "HKLM\\P: the value '' is missing",
      "HKLM\\P: the value 'added' was not there before the run",
      "HKLM\\P\\'new': the key was not there before the run",
      "HKCU\\P: the key was not there before the run"};
  std::string all;
  for (const std::string& line : differences) all += line + "\n";
  for (const char* line : expected)
    EXPECT_NE(all.find(line), std::string::npos) << "expected: " << line << "\ngot:\n" << all;
  EXPECT_EQ(differences.size(), std::size(expected)) << all;
}

TEST(SavedPolicyFile, PrintableShowsWhatIsInvisible) {
  EXPECT_EQ(Printable(u""), "''");
  EXPECT_EQ(Printable(u" a\nb\x7f"), "' a\\x0Ab\\x7F'");
  EXPECT_EQ(Printable(u"caf\u00e9 \U0001F600"), "'caf\xc3\xa9 \xf0\x9f\x98\x80'");
  EXPECT_EQ(Printable(u"a\\b'"), "'a\\\\b\\''");
}

}  // namespace
}  // namespace sorvane::driver
