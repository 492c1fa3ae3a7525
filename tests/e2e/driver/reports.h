// What a run reports: a line per outcome, and JUnit XML.
#pragma once

#include "tests/e2e/driver/runner.h"

namespace sorvane::driver {

// PROPERTIES: figures the run measured (name, value), which a report
// carries and never judges.
std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes, const Properties& properties = {});
std::string Line(const Outcome& o);

}  // namespace sorvane::driver
