// A fake desktop opener: an "xdg-open" first on PATH that appends its
// arguments to a record file, one call a line ("folder|argument count").
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quenmark::menu::testing {

class FakeOpener {
 public:
  explicit FakeOpener(const std::filesystem::path& folder);
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  // The record once it holds `lines` calls (or after the time limit), read a
  // little later so that a further call would show too.
  std::string WaitForCalls(size_t lines, std::chrono::seconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path record_;
  std::string saved_path_;
};

}  // namespace quenmark::menu::testing
