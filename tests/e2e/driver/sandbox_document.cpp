#include "tests/e2e/driver/sandbox_document.h"

#include <stdexcept>

namespace sorvane::kit {
namespace {

[[noreturn]] void Refuse(const char* what, std::size_t at) {
  throw std::invalid_argument(std::string(what) + " at UTF-16 unit " + std::to_string(at) +
                              " of a path: it cannot be written into the Sandbox's XML file");
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Each code point of TEXT in turn, a surrogate pair joined into one.
template <typename Each>
void ForEachCodePoint(std::u16string_view text, Each each) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      each(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)), i);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      Refuse("an unpaired surrogate", i);
    } else {
      each(static_cast<char32_t>(unit), i);
    }
  }
}

}  // namespace

std::string Utf8(std::u16string_view text) {
  std::string out;
  ForEachCodePoint(text, [&](char32_t code, std::size_t) { AppendUtf8(out, code); });
  return out;
}

std::string XmlText(std::u16string_view text) {
  std::string out;
  ForEachCodePoint(text, [&](char32_t code, std::size_t at) {
    switch (code) {
      case U'&':
        out += "&amp;";
        return;
      case U'<':
        out += "&lt;";
        return;
      case U'>':
        out += "&gt;";
        return;
      case U'"':
        out += "&quot;";
        return;
      case U'\'':
        out += "&apos;";
        return;
      default:
        break;
    }
    // XML 1.0's Char production (section 2.2).
    if ((code < 0x20 && code != U'\t' && code != U'\n' && code != U'\r') || code == 0xFFFE || code == 0xFFFF) {
      Refuse("a character that XML 1.0 does not allow", at);
    }
    AppendUtf8(out, code);
  });
  return out;
}

std::string SandboxDocument(std::u16string_view kitFolder, std::u16string_view reportFolder) {
  // The elements are those of Microsoft's "Windows Sandbox configuration"
  // (learn.microsoft.com/windows/security/application-security/
  // application-isolation/windows-sandbox/windows-sandbox-configure-using-wsb-file).
  const std::string kit(sandboxKitFolder);
  const std::string report(sandboxReportFolder);
  return "<Configuration>\r\n"
         "  <Networking>Disable</Networking>\r\n"
         "  <MappedFolders>\r\n"
         "    <MappedFolder>\r\n"
         "      <HostFolder>" +
         XmlText(kitFolder) +
         "</HostFolder>\r\n"
         "      <SandboxFolder>" +
         kit +
         "</SandboxFolder>\r\n"
         "      <ReadOnly>true</ReadOnly>\r\n"
         "    </MappedFolder>\r\n"
         "    <MappedFolder>\r\n"
         "      <HostFolder>" +
         XmlText(reportFolder) +
         "</HostFolder>\r\n"
         "      <SandboxFolder>" +
         report +
         "</SandboxFolder>\r\n"
         "      <ReadOnly>false</ReadOnly>\r\n"
         "    </MappedFolder>\r\n"
         "  </MappedFolders>\r\n"
         "  <LogonCommand>\r\n"
         "    <Command>cmd.exe /c " +
         kit +
         "\\sandbox.cmd --inside</Command>\r\n"
         "  </LogonCommand>\r\n"
         "</Configuration>\r\n";
}

}  // namespace sorvane::kit
