/*
 * Helpers that give a test a folder of its own, read and write whole files as bytes, and run
 * commands through the shell. A command line is built from XvfbRun's prefix and words passed
 * through ShellQuote; RunCommand then gives back its exit code and output.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace incident_tests {

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The process id keeps processes running side by side apart, the counter keeps folders of one
  // process apart, and the random number avoids a leftover of an earlier process with the same id.
  path_ = std::filesystem::temp_directory_path() /
          ("quenmark-incidents-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // With an error code a failed removal does not throw, which in a destructor would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TestProgram() { return INCIDENT_TEST_PROGRAM; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

nlohmann::json ReadJson(const std::filesystem::path& path) { return nlohmann::json::parse(ReadFile(path)); }

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot stand inside a single-quoted shell word, so it closes the word, adds an
    // escaped quote and opens a new one: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string XvfbRun(const std::filesystem::path& folder) {
  return "xvfb-run -a -f " + ShellQuote((folder / "Xauthority").string()) + " -s '-screen 0 1280x720x24' ";
}

}  // namespace incident_tests
