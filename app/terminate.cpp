// What happens when an exception finds no handler at all. The library's
// default prints the exception's demangled type to standard error, which a
// GUI program does not have, and pulls the whole demangler into the
// executable (about a fifth of its size). Every handler's exception is
// caught and shown by the application object, so this is the last resort:
// end the process at once.
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier): libstdc++'s own name, replaced at link time
void __verbose_terminate_handler();
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

// How the library reports a misused container (too long, an index past the
// end, a null string). Its own versions throw std::length_error and its kin,
// whose message strings bring the reference-counted string, its
// instantiations and std::random_device into the executable: about two
// fifths of the shipped file, and under Wine, which reads the whole image
// into memory, nearly as much of the working set. These throw an error with
// exactly the library's text instead: the application object shows every
// std::exception by its what(), and nothing in the program catches the
// library's own types.
// bad_alloc and bad_array_new_length keep their types; they carry no text.
// Should new code need another of the library's __throw_* functions, the
// linker stops with "multiple definition" instead of growing the file again.
namespace {

class LibraryError final : public std::exception {
 public:
  explicit LibraryError(std::string_view text) noexcept { Append(text); }
  // Formats as the library does: %s, %zu and %% are all its messages use.
  // The C library's printf would bring its floating-point code along.
  LibraryError(std::string_view format, std::va_list arguments) noexcept {
    while (!format.empty()) {
      if (format.starts_with("%s")) {
        Append(std::string_view(va_arg(arguments, const char*)));  // NOLINT(cppcoreguidelines-pro-type-vararg)
        format.remove_prefix(2);
      } else if (format.starts_with("%zu")) {
        AppendNumber(va_arg(arguments, std::size_t));  // NOLINT(cppcoreguidelines-pro-type-vararg)
        format.remove_prefix(3);
      } else {
        if (format.starts_with("%%")) format.remove_prefix(1);
        Append(format.front());
        format.remove_prefix(1);
      }
    }
  }
  const char* what() const noexcept override { return text_.data(); }

 private:
  void Append(char c) noexcept {
    if (length_ + 1 < text_.size()) text_[length_++] = c;  // the last zero stays
  }
  void Append(std::string_view text) noexcept {
    for (const char c : text) Append(c);
  }
  void AppendNumber(std::size_t value) noexcept {
    constexpr std::size_t base = 10;
    std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % base);
      value /= base;
    } while (value != 0);
    while (count > 0) Append(digits[--count]);
  }

  static constexpr std::size_t capacity = 256;  // room for the library's longest message with its numbers
  std::array<char, capacity> text_{};
  std::size_t length_ = 0;
};

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): libstdc++'s own names, replaced at link time
namespace std {
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_length_error(const char* text) { throw LibraryError(text); }
void __throw_logic_error(const char* text) { throw LibraryError(text); }
void __throw_out_of_range_fmt(const char* format, ...) {  // NOLINT(cppcoreguidelines-pro-type-vararg)
  std::va_list arguments;  // NOLINT(cppcoreguidelines-pro-type-vararg,cppcoreguidelines-init-variables)
  va_start(arguments, format);
  const LibraryError error(format, arguments);
  va_end(arguments);
  throw error;
}
}  // namespace std
// NOLINTEND(bugprone-reserved-identifier)
