// The commands, and the runner that takes a scenario's steps through them
// against a program it starts itself.
#pragma once

#include "tests/e2e/driver/driver.h"
#include "tests/e2e/driver/scenario_file.h"
#include "tests/e2e/driver/start_up_timing.h"

namespace sorvane::driver {

class Session;

int Run(Session& session, const Args& args);

// ---- running scenarios ----

struct Outcome {
  enum class Kind { passed, failed, skipped };
  explicit Outcome(std::string name_ = {}, Kind kind_ = Kind::passed, std::string why_ = {})
      : name(std::move(name_)), kind(kind_), why(std::move(why_)) {}
  std::string name;
  Kind kind = Kind::passed;
  std::string why;       // a failure's or a skip's reason
  std::string evidence;  // what the program was doing
  double seconds = 0;
};

class Runner {
 public:
  explicit Runner(std::wstring program);

  int ProgramBits() const { return bits_; }

  Outcome Run(const Scenario& scenario, bool ctrlCAfterStart = false);

  // Also on the way out of a run stopped by Ctrl+C: whatever a scenario had
  // left running ends with it.
  void EndProgram() noexcept;

 private:
  static std::string Where(const Step& step);
  void RunStep(Session& session, const Args& args);
  std::pair<std::string, std::wstring>* Saved(const std::string& root);
  void Start(Session& session);
  void ExpectExit(DWORD wanted);
  std::string Evidence();
  std::string RestoreDacls() noexcept;

  std::wstring program_;
  int bits_ = 0;
  UniqueHandle process_;
  DWORD processId_ = 0;
  std::vector<std::pair<std::string, std::wstring>> dacls_;
};

struct RunOptions {
  std::wstring program;
  std::wstring reportDir;
  std::vector<std::string> only;
  std::string stopAfter;  // a test's hook: the run stops dead after this scenario
  std::string ctrlCIn;    // a test's hook: Ctrl+C once this scenario has started the program
  // The kit's timing against the floor; 0 leaves it out.
  int startUpRounds = defaultStartUpRounds;
};

std::vector<Outcome> RunScenarios(const std::vector<Scenario>& scenarios, const RunOptions& options, Runner& runner,
                                  const std::string& skipAll);

}  // namespace sorvane::driver
