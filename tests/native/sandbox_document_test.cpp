// The test kit's Windows Sandbox file, for host folders of every name a
// person may give one. The expected bytes are XML 1.0's and UTF-8's own: a
// special character as its entity, a letter as its UTF-8 bytes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/e2e/driver/sandbox_document.h"

namespace sorvane::kit {
namespace {

TEST(SandboxDocument, EachFolderNameAsXmlTextInUtf8) {
  struct {
    const char16_t* folder;
    const char* text;
  } const cases[] = {
      {u"C:\\Users\\Ann Lee\\Sorvane kit", "C:\\Users\\Ann Lee\\Sorvane kit"},
      {u"C:\\Downloads\\Sorvane kit (1)", "C:\\Downloads\\Sorvane kit (1)"},
      {u"C:\\R&D\\kit", "C:\\R&amp;D\\kit"},
      {u"C:\\a^b\\kit!", "C:\\a^b\\kit!"},
      {u"C:\\<x>\\\"y\" 'z'", "C:\\&lt;x&gt;\\&quot;y&quot; &apos;z&apos;"},
      {u"C:\\caf\u00e9", "C:\\caf\xc3\xa9"},
      {u"C:\\\u4e2d\u6587", "C:\\\xe4\xb8\xad\xe6\x96\x87"},
      {u"C:\\\U0001F600", "C:\\\xf0\x9f\x98\x80"},  // a surrogate pair: one 4-byte sequence
      {u"K:\\", "K:\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlText(c.folder), c.text);
    const std::string document = SandboxDocument(c.folder, u"R:\\report");
    EXPECT_NE(document.find(std::string("<HostFolder>") + c.text + "</HostFolder>"), std::string::npos)
        << "expected the folder as " << c.text << " in:\n"
        << document;
  }
}

TEST(SandboxDocument, BothFoldersMappedTheKitReadOnlyAndNetworkingOff) {
  const std::string document = SandboxDocument(u"C:\\a&b", u"C:\\a&b\\sandbox-report");
  const std::string kit =
      "<HostFolder>C:\\a&amp;b</HostFolder>\r\n      <SandboxFolder>C:\\SorvaneKit</SandboxFolder>\r\n"
      "      <ReadOnly>true</ReadOnly>";
  const std::string report =
      "<HostFolder>C:\\a&amp;b\\sandbox-report</HostFolder>\r\n      "
      "<SandboxFolder>C:\\SorvaneReport</SandboxFolder>\r\n"
      "      <ReadOnly>false</ReadOnly>";
  EXPECT_NE(document.find(kit), std::string::npos) << document;
  EXPECT_NE(document.find(report), std::string::npos) << document;
  EXPECT_NE(document.find("<Networking>Disable</Networking>"), std::string::npos) << document;
  EXPECT_NE(document.find("<Command>cmd.exe /c C:\\SorvaneKit\\sandbox.cmd --inside</Command>"), std::string::npos)
      << document;
}

// What no XML file can carry is refused, never written as a document that
// does not parse.
TEST(SandboxDocument, RefusesWhatXmlCannotHold) {
  const std::u16string cases[] = {
      std::u16string(u"C:\\a") + char16_t{0xD800} + u"b",  // a high surrogate alone
      std::u16string(u"C:\\a") + char16_t{0xDC00},         // a low surrogate alone, at the end
      std::u16string(u"C:\\a") + char16_t{0x01},
      std::u16string(u"C:\\a") + char16_t{0xFFFE},
  };
  for (const std::u16string& folder : cases) {
    EXPECT_THROW(XmlText(folder), std::invalid_argument) << "for a unit " << static_cast<unsigned>(folder.back());
    EXPECT_THROW(SandboxDocument(u"C:\\kit", folder), std::invalid_argument);
  }
  EXPECT_THROW(Utf8(std::u16string(1, char16_t{0xDBFF})), std::invalid_argument);
  EXPECT_EQ(Utf8(u"\u00e9\t"), "\xc3\xa9\t");
}

}  // namespace
}  // namespace sorvane::kit
