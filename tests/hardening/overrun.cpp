// Overruns a buffer the way a bug would, built with the flags and the stack
// guard of Sorvane: the hardening must end the process before the overrun
// does harm, with Windows' fast-fail status (the test reads the exit code).
//
//   sorvane_overrun.exe stack|copy COUNT   writes COUNT bytes into 8
//   sorvane_overrun.exe guard              prints the stack guard as the
//                                          program's first constructor saw
//                                          it, and as wmain sees it
//   sorvane_overrun.exe stop fastfail|terminate
//                                          ends the process as the guard's
//                                          failure does, on a Windows with
//                                          or without the fast fail
//
// Exit code 0 when COUNT fits and nothing was stopped, 2 for a usage error.
// An exception handler prints "handler ran" if any exception reaches the
// process's handlers before it ends.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "app/stack_guard.h"

extern "C" std::uintptr_t __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier)

namespace {

// The guard as the constructor that comes right after the earliest priority
// sees it: set already, if the guard is set first.
std::uintptr_t guardAtFirstConstructor = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
__attribute__((constructor(102))) void SeeGuard() noexcept { guardAtFirstConstructor = __stack_chk_guard; }

// The feature query of a Windows before 8, and of one from 8 on: either
// answers every other feature the opposite way, so only a question about
// PF_FASTFAIL_AVAILABLE itself gets the answer that decides.
BOOL WINAPI WithoutFastFail(DWORD feature) { return feature != PF_FASTFAIL_AVAILABLE ? TRUE : FALSE; }
BOOL WINAPI WithFastFail(DWORD feature) { return feature == PF_FASTFAIL_AVAILABLE ? TRUE : FALSE; }

LONG CALLBACK SayHandlerRan(EXCEPTION_POINTERS* exception) {
  std::printf("handler ran: exception %lx\n", exception->ExceptionRecord->ExceptionCode);
  std::fflush(stdout);
  return EXCEPTION_CONTINUE_SEARCH;
}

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
    std::printf("%llx %llx\n", static_cast<unsigned long long>(guardAtFirstConstructor),
                static_cast<unsigned long long>(__stack_chk_guard));
    return 0;
  }
  if (mode == L"stop" && argc == 3) {
    const std::wstring_view windows = argv[2];
    if (windows != L"fastfail" && windows != L"terminate") return 2;
    ::AddVectoredExceptionHandler(1, &SayHandlerRan);
    ::SetUnhandledExceptionFilter(&SayHandlerRan);
    sorvane::app::StopCorruptedProcess(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE,
                                       windows == L"fastfail" ? &WithFastFail : &WithoutFastFail);
  }
  if ((mode != L"stack" && mode != L"copy") || argc != 3) {
    std::fputs("usage: sorvane_overrun.exe stack|copy COUNT | guard | stop fastfail|terminate\n", stderr);
    return 2;
  }
  static const char source[64] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::size_t count = std::wcstoul(argv[2], nullptr, 10);
  if (count > sizeof source) return 2;
  if (mode == L"stack") OverrunStack(source, count);
  if (mode == L"copy") OverrunCopy(source, count);
  return 0;
}
