// Overruns a buffer the way a bug would, built with the flags and the stack
// guard of Sorvane: the hardening must end the process before the overrun
// does harm, with Windows' fast-fail status (the test reads the exit code).
//
//   sorvane_overrun.exe stack|copy COUNT   writes COUNT bytes into 8
//   sorvane_overrun.exe guard              prints the stack guard
//
// Exit code 0 when COUNT fits and nothing was stopped, 2 for a usage error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

extern "C" std::uintptr_t __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier)

namespace {

constexpr std::size_t bufferSize = 8;

// A local array written past its end: the canary behind it changes, and the
// check at the function's return stops the process.
__attribute__((noinline)) void OverrunStack(const char* source, std::size_t count) {
  char buffer[bufferSize];
  for (std::size_t i = 0; i < count; ++i) buffer[i] = source[i];
  std::printf("wrote %.*s\n", static_cast<int>(count < bufferSize ? count : bufferSize), buffer);
}

// A memcpy whose destination's size the compiler knows: the checked call
// stops it before a byte is written.
__attribute__((noinline)) void OverrunCopy(const char* source, std::size_t count) {
  char buffer[bufferSize];
  std::memcpy(buffer, source, count);
  std::printf("copied %c\n", buffer[0]);
}

}  // namespace

// Linked as Sorvane is, with -municode: a wide-character entry point.
int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"guard" && argc == 2) {
    std::printf("%llx\n", static_cast<unsigned long long>(__stack_chk_guard));
    return 0;
  }
  if ((mode != L"stack" && mode != L"copy") || argc != 3) {
    std::fputs("usage: sorvane_overrun.exe stack|copy COUNT | guard\n", stderr);
    return 2;
  }
  static const char source[64] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::size_t count = std::wcstoul(argv[2], nullptr, 10);
  if (count > sizeof source) return 2;
  if (mode == L"stack") OverrunStack(source, count);
  if (mode == L"copy") OverrunCopy(source, count);
  return 0;
}
