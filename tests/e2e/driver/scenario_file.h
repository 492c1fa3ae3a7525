// The scenario file: scenarios, templates and rows of steps. Its format is
// described at its top (tests/e2e/scenarios.txt).
#pragma once

#include "tests/e2e/driver/driver.h"

namespace sorvane::driver {

struct Step {
  Args args;
  int line = 0;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Scenario> ReadScenarios(const std::wstring& file);

}  // namespace sorvane::driver
