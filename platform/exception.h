// The program's error types. The message is kept as shown to the user; what()
// gives a narrowed copy for code that only knows std::exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace sorvane::platform {

class Exception : public std::exception {
 public:
  explicit Exception(std::wstring message);
  const std::wstring& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return narrow_.c_str(); }

 private:
  std::wstring message_;
  std::string narrow_;
};

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// Replaces the first "%s" of `format` with `argument`.
std::wstring FormatText(std::wstring_view format, std::wstring_view argument);

// The text that the standard error box shows for an error message: a full
// stop is added only when the last character sorts after "." (so a text that
// already ends in a full stop, a quote or a bracket is left as it is).
std::wstring ErrorDisplayText(std::wstring_view message);

}  // namespace sorvane::platform
