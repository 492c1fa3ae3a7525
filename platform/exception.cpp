#include "platform/exception.h"

namespace sorvane::platform {

namespace {
std::string Narrow(const std::wstring& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const wchar_t c : text) narrow.push_back(c >= L' ' && c <= L'~' ? static_cast<char>(c) : '?');
  return narrow;
}
}  // namespace

Exception::Exception(std::wstring message) : message_(std::move(message)), narrow_(Narrow(message_)) {}

std::wstring FormatText(std::wstring_view format, std::wstring_view argument) {
  std::wstring text(format);
  if (const auto at = text.find(L"%s"); at != std::wstring::npos) text.replace(at, 2, argument);
  return text;
}

std::wstring ErrorDisplayText(std::wstring_view message) {
  std::wstring text(message);
  if (!text.empty() && text.back() > L'.') text.push_back(L'.');
  return text;
}

}  // namespace sorvane::platform
