// The stack protector's guard and failure path, and the failure path of the
// checked string and memory calls, in place of libssp's. libssp draws its
// guard from CryptAcquireContext while the C runtime starts: that loads a
// cryptographic provider, and the DLLs the provider needs are searched for
// in the program's folder, before wWinMain can restrict where DLLs come
// from. RtlGenRandom is no way out: advapi32 forwards it to cryptbase.dll,
// which is not a known DLL and would be searched for there too. This guard
// is mixed from the processor's random number generator, where it has one,
// and from the values Microsoft's compiler mixes its /GS cookie from: none
// of them needs a DLL. A failure ends the process at once, as /GS does,
// without running a handler that the corruption could have redirected.
// The checked calls themselves (__memcpy_chk and its kin) still come from
// libssp; with these three names defined here, its part that holds them and
// the CryptAcquireContext call is never linked.
#include "stack_guard.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>

extern "C" {

// Any value but zero until SetGuard runs; the compiler reads it by this name.
constexpr auto initialGuard = static_cast<std::uintptr_t>(0x2B992DDFA232ULL);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cppcoreguidelines-avoid-non-const-global-variables)
std::uintptr_t __stack_chk_guard = initialGuard;

// The GNU spelling of noreturn: the MinGW headers declare __chk_fail so.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name protected functions call
__attribute__((noreturn)) void __stack_chk_fail();
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the checked calls call
__attribute__((noreturn)) void __chk_fail();

}  // extern "C"

namespace {

constexpr unsigned halfWord = 32;
// Odd, so multiplying by it loses no bit; it spreads a counter's fast-moving
// low bits over the whole word.
constexpr std::uint64_t spread = 0x9E3779B97F4A7C15ULL;

// Intel's rule for RDRAND: a failure (carry clear) means the generator had
// no value ready, and ten attempts in a row that all fail mean it is broken.
constexpr int rdrandAttempts = 10;

// A word from the processor's random number generator, or zero when the
// processor has none or it did not deliver. Some AMD processors have
// answered every RDRAND with all bits set and the carry set after a resume
// from sleep; such a value counts as a failure too.
__attribute__((target("rdrnd"), no_stack_protector)) std::uintptr_t HardwareRandom() noexcept {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_RDRND) == 0) return 0;
  for (int attempt = 0; attempt < rdrandAttempts; ++attempt) {
#ifdef _WIN64
    unsigned long long value = 0;
    const int delivered = _rdrand64_step(&value);
#else
    unsigned int value = 0;
    const int delivered = _rdrand32_step(&value);
#endif
    if (delivered != 0 && value != static_cast<decltype(value)>(~0ULL)) return static_cast<std::uintptr_t>(value);
  }
  return 0;
}

// The earliest priority a program may give a constructor (0 to 100 belong to
// the compiler and its libraries): every other constructor runs after this
// one, whatever the link order. A protected function that ran earlier would
// be checked against the guessable initial guard; one that was on the stack
// while the guard changed would fail at its return. Nothing here may be
// protected itself, for the same reason, nor load a DLL: the program has not
// restricted where DLLs come from yet.
__attribute__((constructor(101), no_stack_protector)) void SetGuard() noexcept {
  FILETIME time{};
  ::GetSystemTimeAsFileTime(&time);
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  std::uint64_t mix = (std::uint64_t{time.dwHighDateTime} << halfWord) | time.dwLowDateTime;
  mix ^= std::bit_cast<std::uint64_t>(counter) * spread;
  mix ^= (std::uint64_t{::GetCurrentProcessId()} << halfWord) ^ ::GetCurrentThreadId();
  mix ^= ::GetTickCount64() * spread;
  // Where the stack and the image lie differs at every start (ASLR).
  mix ^= reinterpret_cast<std::uintptr_t>(&time) ^ (reinterpret_cast<std::uintptr_t>(&__stack_chk_guard) * spread);
  const auto guard = static_cast<std::uintptr_t>(mix ^ (mix >> halfWord)) ^ HardwareRandom();
  if (guard != 0) __stack_chk_guard = guard;
}

// Windows' fast fail (what __fastfail compiles to): the process ends with
// STATUS_STACK_BUFFER_OVERRUN, and no exception handler runs.
[[noreturn]] __attribute__((no_stack_protector)) void FastFail(unsigned int code) noexcept {
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

}  // namespace

namespace sorvane::app {

// Before Windows 8, int 0x29 is an ordinary fault: Windows would dispatch it
// as an access violation, through every handler and filter of the process,
// the runtime's own among them, on the smashed stack. There the process is
// ended directly, as Microsoft's runtime ends it after a /GS failure before
// Windows 8. TerminateProcess does not return for the calling process; the
// loop only tells the compiler so.
void StopCorruptedProcess(unsigned int code, ProcessorFeatureQuery isPresent) noexcept {
  if (isPresent(PF_FASTFAIL_AVAILABLE) != FALSE) FastFail(code);
  for (;;) ::TerminateProcess(::GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
}

}  // namespace sorvane::app

void __stack_chk_fail() {
  sorvane::app::StopCorruptedProcess(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE, &::IsProcessorFeaturePresent);
}
void __chk_fail() { sorvane::app::StopCorruptedProcess(FAST_FAIL_RANGE_CHECK_FAILURE, &::IsProcessorFeaturePresent); }
