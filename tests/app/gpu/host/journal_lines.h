#pragma once
// The records of a journal file by kind, for tests that read what a step wrote.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace gpu::testing {

inline std::vector<nlohmann::json> JournalRecords(const std::filesystem::path& path, const std::string& kind = "") {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) {
      records.push_back({{"kind", "unparsable"}, {"line", line}});
      continue;
    }
    if (kind.empty() || record.value("kind", "") == kind) records.push_back(std::move(record));
  }
  return records;
}

// Waits (up to ten seconds) until the journal holds a record of the kind.
inline nlohmann::json AwaitRecord(const std::filesystem::path& path, const std::string& kind) {
  for (int i = 0; i < 1000; ++i) {
    auto records = JournalRecords(path, kind);
    if (!records.empty()) return records.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// The kinds in journal order.
inline std::vector<std::string> JournalKinds(const std::filesystem::path& path) {
  std::vector<std::string> kinds;
  for (const auto& record : JournalRecords(path)) kinds.push_back(record.value("kind", ""));
  return kinds;
}

}  // namespace gpu::testing
