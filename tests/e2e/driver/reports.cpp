#include "tests/e2e/driver/reports.h"

namespace sorvane::driver {

// ---- reports ----

namespace {

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += ' ';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes, const Properties& properties) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  double total = 0;
  for (const Outcome& o : outcomes) {
    failures += o.kind == Outcome::Kind::failed;
    skipped += o.kind == Outcome::Kind::skipped;
    total += o.seconds;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + XmlEscaped(suite) +
                    "\" tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" + std::to_string(failures) +
                    "\" skipped=\"" + std::to_string(skipped) + "\" errors=\"0\" time=\"" + Seconds(total) + "\">\n";
  if (!properties.empty()) {
    xml += "  <properties>\n";
    for (const auto& [name, value] : properties) {
      xml += "    <property name=\"" + XmlEscaped(name) + "\" value=\"" + XmlEscaped(value) + "\"/>\n";
    }
    xml += "  </properties>\n";
  }
  for (const Outcome& o : outcomes) {
    xml += "  <testcase classname=\"" + XmlEscaped(suite) + "\" name=\"" + XmlEscaped(o.name) + "\" time=\"" +
           Seconds(o.seconds) + "\"";
    if (o.kind == Outcome::Kind::passed) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (o.kind == Outcome::Kind::failed) {
      xml += "    <failure message=\"" + XmlEscaped(o.why) + "\">" + XmlEscaped(o.why + "\n" + o.evidence) +
             "</failure>\n";
    } else {
      xml += "    <skipped message=\"" + XmlEscaped(o.why) + "\"/>\n";
    }
    xml += "  </testcase>\n";
  }
  return xml + "</testsuite>\n</testsuites>\n";
}

std::string Line(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::passed:
      return "ok   " + o.name + " (" + Seconds(o.seconds) + " s)";
    case Outcome::Kind::skipped:
      return "skip " + o.name + ": " + o.why;
    case Outcome::Kind::failed:
      break;
  }
  std::string text = "FAIL " + o.name + ": " + o.why;
  if (!o.evidence.empty()) {
    std::string indented;
    std::size_t at = 0;
    while (at < o.evidence.size()) {
      std::size_t end = o.evidence.find('\n', at);
      if (end == std::string::npos) end = o.evidence.size();
      indented += "\n  " + o.evidence.substr(at, end - at);
      at = end + 1;
    }
    text += indented;
  }
  return text;
}

}  // namespace sorvane::driver
