// The Windows Sandbox configuration (.wsb) that the test kit's sandbox.cmd
// opens, as text. Plain C++, so that it is tested natively
// (tests/native/sandbox_document_test.cpp); sandbox_file.cpp writes it.
//
// A host path may hold anything a file name may: `&` and `<` must become
// entities, and letters outside ASCII must reach the file as UTF-8, the
// encoding an XML parser assumes when the document does not name one.
#pragma once

#include <string>
#include <string_view>

namespace sorvane::kit {

// Where the Sandbox's logon command finds the kit and writes its report;
// sandbox.cmd's --inside part uses the same two folders.
inline constexpr std::string_view sandboxKitFolder = "C:\\SorvaneKit";
inline constexpr std::string_view sandboxReportFolder = "C:\\SorvaneReport";

// TEXT (UTF-16, as Windows gives a path) as UTF-8. Throws
// std::invalid_argument on an unpaired surrogate, which has no UTF-8 form.
std::string Utf8(std::u16string_view text);

// TEXT as UTF-8 character data of an XML element: &, <, >, " and ' as
// entities. Throws std::invalid_argument for what XML 1.0 cannot hold at all
// (an unpaired surrogate, a control character other than tab, line feed and
// carriage return, U+FFFE and U+FFFF), naming the character's position.
std::string XmlText(std::u16string_view text);

// The whole .wsb: networking off, KIT-FOLDER mapped read-only and
// REPORT-FOLDER writable, and the kit run at logon (sandbox.cmd --inside).
std::string SandboxDocument(std::u16string_view kitFolder, std::u16string_view reportFolder);

}  // namespace sorvane::kit
