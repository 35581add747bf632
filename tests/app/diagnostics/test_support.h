#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace incident_tests {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path TestProgram();
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
nlohmann::json ReadJson(const std::filesystem::path& path);
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path);
// Runs a shell command; returns its exit status and fills its output.
int RunCommand(const std::string& command, std::string& output);
std::string ShellQuote(const std::string& text);

}  // namespace incident_tests
