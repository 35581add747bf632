// Here the picker is zenity's file selection, started by argument vector
// (no shell) with its answer read from its output.
#include "platform/file_picker.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace quenmark::platform {
namespace {

constexpr int kCancelled = 1;

// Tries the PATH folders from left to right and returns the first match, or an empty path when
// PATH is unset or nothing fits. For "/a::/b" it tries /a, skips the empty entry, then tries /b.
std::filesystem::path FindOnPath(std::string_view name) {
  const std::optional<std::string> path = GetEnvironmentVariable("PATH");
  if (!path) return {};
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      // X_OK also holds for a folder that may be searched, so folders are ruled out separately.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// The picked path is the last line zenity prints; toolkit warnings that share
// the stream come before it.
std::string LastLine(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // For "warning\n/tmp/a.iso\n" the final newline is already gone, and the text after the
  // remaining one, "/tmp/a.iso", is returned.
  const std::size_t newline = output.rfind('\n');
  return newline == std::string::npos ? output : output.substr(newline + 1);
}

}  // namespace

PickedPath PickPath(bool pick_folder, const std::string& file_filter_label, const std::string& all_files_label) {
  if (TestDialogAnswers() == DialogAnswers::kBoxesAndPickers) {
    std::fputs("File picker: cancelled at once (QUENMARK_TEST_ANSWER_DIALOGS)\n", stderr);
    std::fflush(stderr);
    return {};
  }
  const std::filesystem::path zenity = FindOnPath("zenity");
  if (zenity.empty()) return {"", "The file picker is unavailable"};
  std::vector<std::string> arguments{zenity.string(), "--file-selection", "--modal"};
  if (pick_folder) {
    arguments.emplace_back("--directory");
  } else {
    arguments.push_back("--file-filter=" + file_filter_label + " | *.iso default.xex");
    arguments.push_back("--file-filter=" + all_files_label + " | *");
  }
  Pipe output;
  Process picker;
  if (!CreatePipe(output) || !StartProcess(zenity, arguments, picker, &output.write)) {
    return {"", "The file picker could not open"};
  }
  // The parent's own write end must be closed, or the read loop would never see the end of the
  // output after the picker exits.
  output.write.Close();
  std::string text;
  char buffer[4096];
  long got = 0;
  while ((got = ReadPipe(output.read, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  // Waits only after the output is drained, since a picker blocked on a full pipe could not exit.
  if (picker.Wait(-1) != WaitResult::kExited) return {"", "The file picker could not open"};
  // Tested before the general failure below, because the cancel status is nonzero too and must
  // return without an error text.
  if (picker.ExitCode() == kCancelled) return {};
  if (picker.ExitCode() != 0 || got < 0) return {"", "The file picker could not open"};
  std::string path = LastLine(std::move(text));
  // A successful exit that printed nothing is an error, since two empty fields would read as
  // cancelled.
  if (path.empty()) return {"", "The selected path could not be read"};
  return {std::move(path), ""};
}

}  // namespace quenmark::platform
