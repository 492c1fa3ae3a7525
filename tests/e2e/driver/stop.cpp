#include "tests/e2e/driver/stop.h"

#include <atomic>

namespace sorvane::driver {
namespace {

std::atomic<bool> stopping{false};
// The programs that could not join the job, by id (0: none).
std::atomic<DWORD> outsideJob{0};

// Made in place on first use: a critical section may not be copied.
struct Lock {
  Lock() noexcept { ::InitializeCriticalSection(&section); }
  CRITICAL_SECTION section;
};

CRITICAL_SECTION& MachineLock() noexcept {
  static Lock lock;
  return lock.section;
}

// Waits on its own process, which is signalled only when it has ended: the
// handler ends it with ExitProcess.
[[noreturn]] void Park() noexcept {
  for (;;) ::WaitForSingleObject(::GetCurrentProcess(), INFINITE);
}

}  // namespace

HANDLE ProgramsJob() noexcept {
  static const HANDLE job = [] {
    const HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (made != nullptr) ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return made;
  }();
  return job;
}

void RunInJob(const PROCESS_INFORMATION& started) noexcept {
  if (ProgramsJob() == nullptr || !::AssignProcessToJobObject(ProgramsJob(), started.hProcess)) {
    outsideJob = started.dwProcessId;
  }
  ::ResumeThread(started.hThread);
}

void RequestStop() noexcept {
  stopping = true;
  if (ProgramsJob() != nullptr) ::TerminateJobObject(ProgramsJob(), 1);
  if (const DWORD id = outsideJob.exchange(0); id != 0) {
    if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id); process != nullptr) {
      ::TerminateProcess(process, 1);
      ::CloseHandle(process);
    }
  }
}

bool StopRequested() noexcept { return stopping; }

MachineTurn::MachineTurn() noexcept {
  ::EnterCriticalSection(&MachineLock());
  if (stopping) {
    ::LeaveCriticalSection(&MachineLock());
    Park();
  }
}

MachineTurn::~MachineTurn() { ::LeaveCriticalSection(&MachineLock()); }

void TakeMachineForGood() noexcept { ::EnterCriticalSection(&MachineLock()); }

}  // namespace sorvane::driver
