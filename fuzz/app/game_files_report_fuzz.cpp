// Random bytes as a saved "game-files.json": the reader answers or refuses
// without throwing, and a report it accepts is written and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game_files/report_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenmark::game_files;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line names the fingerprint the run expects; the rest is the file.
  const size_t line = text.find('\n');
  const std::string_view fingerprint = line == std::string_view::npos ? std::string_view() : text.substr(0, line);
  const std::string_view file = line == std::string_view::npos ? text : text.substr(line + 1);
  const std::optional<Report> report = ReadSavedReport(file, fingerprint);
  if (!report) return 0;
  if (report->verdict == Verdict::kUnchecked) std::abort();
  const std::optional<Report> again = ReadSavedReport(ReportJson(*report, fingerprint), fingerprint);
  if (!again || again->verdict != report->verdict || again->checked != report->checked ||
      again->damaged != report->damaged || again->resized != report->resized || again->missing != report->missing ||
      again->notified != report->notified) {
    std::abort();
  }
  return 0;
}
