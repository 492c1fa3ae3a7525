// The stack protector's guard and failure path, and the failure path of the
// checked string and memory calls, in place of libssp's. libssp draws its
// guard from CryptAcquireContext while the C runtime starts: that loads a
// cryptographic provider, and the DLLs the provider needs are searched for
// in the program's folder, before wWinMain can restrict where DLLs come
// from. This guard is mixed from values that need no DLL, as Microsoft's
// compiler mixes its /GS cookie. A failure ends the process at once, as /GS
// does, without running a handler that the corruption could have redirected.
// The checked calls themselves (__memcpy_chk and its kin) still come from
// libssp; with these three names defined here, its part that holds them and
// the CryptAcquireContext call is never linked.
#include <windows.h>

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

// Windows' fast fail (what __fastfail compiles to): the process ends with
// STATUS_STACK_BUFFER_OVERRUN, and no exception handler runs.
[[noreturn]] void FailFast(unsigned int code) noexcept {
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

// A constructor runs before wWinMain, when no protected function of ours is
// on the stack: each compares the guard at its return with the one it saw
// at its start, so this one must not be protected itself.
__attribute__((constructor, no_stack_protector)) void SetGuard() noexcept {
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
  const auto guard = static_cast<std::uintptr_t>(mix ^ (mix >> halfWord));
  if (guard != 0) __stack_chk_guard = guard;
}

}  // namespace

void __stack_chk_fail() { FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE); }
void __chk_fail() { FailFast(FAST_FAIL_RANGE_CHECK_FAILURE); }
