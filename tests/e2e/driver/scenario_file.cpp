#include "tests/e2e/driver/scenario_file.h"

namespace sorvane::driver {

// ---- the scenario file ----

namespace {

struct Template {
  std::vector<std::string> params;
  std::vector<std::pair<int, std::string>> lines;
};

// One line of steps: driver commands joined by "+".
void AddSteps(Scenario& scenario, const std::string& text, int line, const std::wstring& file) {
  Args command;
  const auto flush = [&] {
    if (command.empty()) FileError(file, line, "an empty step (nothing before or after \"+\")");
    scenario.steps.push_back({std::move(command), line});
    command.clear();
  };
  for (const std::string& word : Words(text)) {
    if (word == "+") {
      flush();
    } else {
      command.push_back(Widen(word));
    }
  }
  flush();
}

std::string Fill(std::string text, const std::vector<std::string>& params, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string hole = "{" + params[i] + "}";
    for (std::size_t at = text.find(hole); at != std::string::npos; at = text.find(hole, at + values[i].size())) {
      text.replace(at, hole.size(), values[i]);
    }
  }
  return text;
}

}  // namespace

// The file's format is described at its top (tests/e2e/scenarios.txt).
std::vector<Scenario> ReadScenarios(const std::wstring& file) {
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text)
    Usage("cannot read the scenario file " + Narrow(file) + " (error " + std::to_string(::GetLastError()) + ")");
  std::vector<Scenario> scenarios;
  std::vector<std::pair<std::string, Template>> templates;
  enum class Block { none, scenario, templateSteps, rows } block = Block::none;
  const Template* rowsOf = nullptr;
  std::string pattern;
  int number = 0;
  for (const std::string& line : LinesOf(*text)) {
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::vector<std::string> words = Words(line);
    if (first > 0) {
      switch (block) {
        case Block::none:
          FileError(file, number, "an indented line outside a scenario, template or rows");
        case Block::scenario:
          AddSteps(scenarios.back(), line, number, file);
          break;
        case Block::templateSteps:
          templates.back().second.lines.emplace_back(number, line);
          break;
        case Block::rows: {
          const std::vector<std::string>& params = rowsOf->params;
          if (words.size() < params.size()) {
            FileError(file, number,
                      "a row of " + std::to_string(words.size()) + " values for " + std::to_string(params.size()) +
                          " parameters");
          }
          std::vector<std::string> values(words.begin(), words.begin() + static_cast<long>(params.size()));
          if (!params.empty()) {  // the last parameter takes the rest of the row
            std::size_t from = first;
            for (std::size_t i = 0; i + 1 < params.size(); ++i) {
              from = line.find_first_not_of(" \t", line.find_first_of(" \t", from));
            }
            values.back() = line.substr(from);
            while (!values.back().empty() && (values.back().back() == ' ' || values.back().back() == '\t')) {
              values.back().pop_back();
            }
          }
          Scenario scenario{Fill(pattern, params, values), {}};
          for (const auto& [templateLine, steps] : rowsOf->lines) {
            AddSteps(scenario, Fill(steps, params, values), templateLine, file);
          }
          scenarios.push_back(std::move(scenario));
          break;
        }
      }
      continue;
    }
    if (words[0] == "scenario" && words.size() == 2) {
      scenarios.push_back({words[1], {}});
      block = Block::scenario;
    } else if (words[0] == "template" && words.size() >= 2) {
      templates.emplace_back(words[1], Template{{words.begin() + 2, words.end()}, {}});
      block = Block::templateSteps;
    } else if (words[0] == "rows" && words.size() == 3) {
      const auto found =
          std::find_if(templates.begin(), templates.end(), [&](const auto& t) { return t.first == words[1]; });
      if (found == templates.end()) FileError(file, number, "no template " + words[1] + " above");
      rowsOf = &found->second;
      pattern = words[2];
      block = Block::rows;
    } else {
      FileError(file, number, "expected `scenario NAME`, `template NAME PARAM...` or `rows TEMPLATE PATTERN`");
    }
  }
  std::vector<std::string> names;
  for (const Scenario& scenario : scenarios) {
    if (scenario.steps.empty()) Usage(Narrow(file) + ": the scenario " + scenario.name + " has no steps");
    if (std::find(names.begin(), names.end(), scenario.name) != names.end()) {
      Usage(Narrow(file) + ": two scenarios named " + scenario.name);
    }
    for (const Step& step : scenario.steps) {
      for (const std::wstring& word : step.args) {
        if (word.find(L'{') != std::wstring::npos) {
          FileError(file, step.line, "an unfilled hole " + Narrow(word) + " in " + scenario.name);
        }
      }
    }
    names.push_back(scenario.name);
  }
  return scenarios;
}

}  // namespace sorvane::driver
