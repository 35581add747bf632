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
// The start of a command line that runs the rest on a private 1280x720 X
// server whose authority file lies in `folder`: without one of its own,
// xvfb-run makes and removes a temporary folder, and a failed removal on a
// loaded machine turned a finished run into exit code 5.
std::string XvfbRun(const std::filesystem::path& folder);

}  // namespace incident_tests
