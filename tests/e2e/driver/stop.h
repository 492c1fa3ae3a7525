// Ctrl+C, Ctrl+Break or the console closing in the middle of a kit run.
// Windows runs the console handler on a thread of its own and ends the
// process soon after a close, so the handler must not wait for the work
// under way: it ends every program the run started at once (they all live
// in one job), and the work under way, which only ever waits through
// WaitFor or on those programs, fails within one look. Whatever changes the
// machine takes its turn first (MachineTurn), so that once the handler has
// the turn, nothing else writes the policy while it is put back.
#pragma once

#include <windows.h>

namespace sorvane::driver {

// Every program the driver starts for a run belongs to this job; the job
// ends them with the driver, however the driver ends.
HANDLE ProgramsJob() noexcept;
// Puts a process started suspended into the job and lets it run; a Windows
// that will not (a job inside another before Windows 8) leaves it outside,
// and it is ended by its id instead.
void RunInJob(const PROCESS_INFORMATION& started) noexcept;

// For the handler: ends every program of the run, and from now on every
// wait of the driver fails at its next look.
void RequestStop() noexcept;
bool StopRequested() noexcept;

// Held while a scenario or a test program runs. Taken after a stop, it never
// returns: the handler is putting the machine back and ends the process.
class MachineTurn {
 public:
  MachineTurn() noexcept;
  MachineTurn(const MachineTurn&) = delete;
  MachineTurn& operator=(const MachineTurn&) = delete;
  ~MachineTurn();
};

// For the handler: returns once no scenario or test program is under way,
// and keeps the turn for good.
void TakeMachineForGood() noexcept;

}  // namespace sorvane::driver
