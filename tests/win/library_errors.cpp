// The shipped program replaces the standard library's __throw_* helpers
// (app/terminate.cpp) to keep their baggage out of the executable. A misused
// container must still raise an error that the application object can show,
// with the library's own text. Linked like Sorvane, without GoogleTest, whose
// needs would clash with the replacements.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int failures = 0;

template <typename Misuse>
void Expect(const char* what, const char* expected, Misuse misuse) {
  try {
    misuse();
    std::printf("FAIL %s: nothing was thrown\n", what);
    ++failures;
  } catch (const std::exception& error) {
    if (std::string(error.what()) == expected) {
      std::printf("ok   %s: %s\n", what, error.what());
    } else {
      std::printf("FAIL %s: '%s', expected '%s'\n", what, error.what(), expected);
      ++failures;
    }
  }
}

}  // namespace

int wmain() {
  Expect("substr past the end", "basic_string::substr: __pos (which is 5) > this->size() (which is 0)",
         [] { static_cast<void>(std::string().substr(5)); });
  Expect("vector::at past the end", "vector::_M_range_check: __n (which is 3) >= this->size() (which is 1)", [] {
    const std::vector<int> one{7};
    static_cast<void>(one.at(3));
  });
  Expect("a string longer than max_size", "basic_string::_M_create", [] {
    std::string text;
    text.reserve(text.max_size() + 1);
  });
  Expect("a string from a null pointer", "basic_string: construction from null is not valid", [] {
    const char* volatile none = nullptr;
    const std::string text(none);
  });
  return failures == 0 ? 0 : 1;
}
