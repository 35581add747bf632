/*
 * Saves the report by replacing the whole file, and turns the helper's error code into a message
 * and a bool.
 */
#include "software/report_file.h"

#include <cstdio>

#include <safe_files.h>

namespace d3d12::software {

bool WriteReportFile(const std::string& path, std::string_view text) {
  const std::error_code error = safe_files::ReplaceFile(path, text);
  if (error) {
    std::fprintf(stderr, "d3d12 software: the report %s could not be written: %s\n", path.c_str(),
                 error.message().c_str());
  }
  return !error;
}

}  // namespace d3d12::software
