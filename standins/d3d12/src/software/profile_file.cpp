// The software device as the system's Direct3D 12 library: a program that
// loads it gets the adapters of the profile file named by
// QUENMARK_D3D12_SOFTWARE_PROFILE (see README.md), read once when the library
// is loaded; without the variable it keeps the default profile. When the
// profile names a "report" file, the library writes there what only
// inspection in the process would show (draws, presents, swap-chain resizes,
// validation errors and the objects still alive): whenever a device, a swap
// chain or the last live object is released and whenever buffers are
// resized, since the program may end without unloading the library, and when
// it is unloaded.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "d3d12/software.h"
#include "software/objects.h"
#include "software/profile_reader.h"
#include "software/report_file.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

// The report of this process; null when it made no device (the session's
// supervisor loads the library too, and must not overwrite the game's report).
nlohmann::json Report() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  if (s.devices == 0) return nullptr;
  nlohmann::json draws = nlohmann::json::object();
  std::uint64_t total = 0;
  for (const auto& [shaders, count] : s.draws) {
    draws[shaders] = count;
    total += count;
  }
  nlohmann::json intervals = nlohmann::json::object();
  for (const auto& [interval, count] : s.sync_intervals) intervals[std::to_string(interval)] = count;
  nlohmann::json buffers = nlohmann::json::object();
  for (const auto& [count, made] : s.swap_chain_buffers) buffers[std::to_string(count)] = made;
  nlohmann::json kinds = nlohmann::json::array();
  for (const Tracked* object : s.live) kinds.push_back(object->kind());
  nlohmann::json last = nlohmann::json::object();
  if (s.last_shown) last = {{"size", {s.last_shown->width, s.last_shown->height}}, {"centre", s.last_shown->centre}};
  return {{"devices", s.devices},
          {"draws", total},
          {"draws_by_shaders", draws},
          {"presents", s.presents},
          {"presents_shown", s.presents_shown},
          {"presents_by_sync_interval", intervals},
          {"occluded", s.occluded},
          {"swap_chains", s.swap_chains},
          {"swap_chains_by_buffers", buffers},
          {"resizes", s.resizes},
          {"last_resize", s.resizes == 0 ? nlohmann::json() : nlohmann::json{s.resized_width, s.resized_height}},
          {"last_shown", last},
          {"errors", s.errors},
          {"live_objects", s.live.size()},
          {"live_kinds", kinds}};
}

// The file the profile names for the report. First used while the profile
// is read, so it outlives the library's last write as it is unloaded.
struct ReportFile {
  std::mutex mutex;  // releases on two threads write one after the other
  std::string path;
};

ReportFile& Reported() {
  static ReportFile file;
  return file;
}

void WriteReport() {
  ReportFile& file = Reported();
  std::lock_guard lock(file.mutex);
  if (file.path.empty()) return;
  const nlohmann::json report = Report();
  if (report.is_null()) return;
  WriteReportFile(file.path, report.dump() + "\n");
}

struct ProfileFile {
  ProfileFile() {
    // A session would keep every draw and frame it presents: counts suffice.
    Sys().keep_records = false;
    const char* path = std::getenv("QUENMARK_D3D12_SOFTWARE_PROFILE");
    if (path == nullptr || *path == '\0') return;
    std::vector<AdapterProfile> adapters;
    bool read = false;
    try {
      read = ReadProfile(path, adapters, Reported().path);
    } catch (const nlohmann::json::exception&) {
      // A member of the wrong type: the file is not a profile.
    }
    if (read) {
      TestProfile().adapters = std::move(adapters);
      Sys().report = WriteReport;
    } else {
      std::fprintf(stderr, "d3d12 software: profile %s unreadable; the default profile is used\n", path);
    }
  }
  ~ProfileFile() { WriteReport(); }
};

const ProfileFile profile_file;

}  // namespace
}  // namespace d3d12::software
