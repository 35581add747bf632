// What one run of the built program left for a test: its exit code, what it
// printed with its log, the journal records it wrote (when it was given a
// journal) and its session's manifest (where the test reads one).
#pragma once

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace incident_tests {

struct ProgramRun {
  int code = -1;
  std::string output;
  std::vector<nlohmann::json> records;
  nlohmann::json manifest;

  // The journal records of one kind, in the order written.
  std::vector<nlohmann::json> All(const std::string& kind) const {
    std::vector<nlohmann::json> found;
    std::copy_if(records.begin(), records.end(), std::back_inserter(found),
                 [&kind](const nlohmann::json& record) { return record.value("kind", "") == kind; });
    return found;
  }
  // The first record of one kind; null when there is none.
  nlohmann::json First(const std::string& kind) const {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&kind](const nlohmann::json& record) { return record.value("kind", "") == kind; });
    return found != records.end() ? *found : nlohmann::json(nullptr);
  }
};

}  // namespace incident_tests
