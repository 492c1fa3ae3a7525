// What happens when an exception finds no handler at all. The library's
// default prints the exception's demangled type to standard error, which a
// GUI program does not have, and pulls the whole demangler into the
// executable (about a fifth of its size). Every handler's exception is
// caught and shown by the application object, so this is the last resort:
// end the process at once.
#include <cstdlib>

namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier): libstdc++'s own name, replaced at link time
void __verbose_terminate_handler();
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
