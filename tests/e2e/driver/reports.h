// What a run reports: a line per outcome, and JUnit XML.
#pragma once

#include "tests/e2e/driver/runner.h"

namespace sorvane::driver {

std::string JUnit(const std::string& suite, const std::vector<Outcome>& outcomes);
std::string Line(const Outcome& o);

}  // namespace sorvane::driver
