// Logging on spdlog: one logger per category ("core", "krnl", "cpu", ...), all
// writing to the same sinks: the console, the log file (rotating) and every sink
// added with AddSink.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

using LogCategoryId = uint32_t;

// Categories registered up front, in this order (ids 0, 1, ...).
inline constexpr LogCategoryId kLogCategoryCore = 0;

struct LogConfig {
  // The log file; when absent the file is log_folder / (app_name + ".log"), and
  // with neither there is no file.
  std::optional<std::string> log_file;
  std::string app_name;
  std::string log_folder;
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> category_levels;
  bool console = true;
  size_t max_file_size = 16u * 1024u * 1024u;  // rotation size of the log file
  size_t max_files = 3;                         // rotated files kept beside it
  // The application's own folder of settings and records, and the folder in it that
  // holds logs: a log file that lies in the first but not in the second, links resolved,
  // is refused, so that a log named after one of its files never appends to it. Empty:
  // no such folder.
  std::string reserved_folder;
  std::string reserved_logs_folder;
};

// Console logging at info level until InitLogging runs.
void InitLoggingEarly();
// Parses a level name ("trace", "debug", "info", "warn"/"warning", "error",
// "critical", "off"; any case). Unknown names give info.
spdlog::level::level_enum ParseLogLevel(std::string_view text);
// The per-category levels of a configuration file: the string keys of its
// [log_categories] table (category = "level"). Empty when absent or unreadable.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& config_file);
LogConfig BuildLogConfig(std::optional<std::string> log_file, std::string_view level,
                         const std::map<std::string, std::string>& category_levels = {});
// Installs the configuration. May be called again: the sinks are rebuilt from
// the new configuration, sinks added with AddSink stay. False when the log file
// cannot be opened (logging then continues without it): the file must be a regular
// file or missing (after following links), never a FIFO or a device, and outside the
// reserved folder unless in its logs folder; this is checked before every opening.
bool InitLogging(const LogConfig& config);
// Makes later changes of the "log_level" setting apply to every category.
void RegisterLogLevelCallback();
// Adds a sink to every logger, present and future.
void AddSink(spdlog::sink_ptr sink);
void RemoveSink(const spdlog::sink_ptr& sink);
// Registers a category (idempotent) and answers its id.
LogCategoryId RegisterLogCategory(std::string_view name);
// The category's logger, or null when the category is unknown or switched off;
// a null logger means the line is skipped.
spdlog::logger* GetLoggerRaw(LogCategoryId id);
// The main logger ("vantor"); its sinks are the console and file sinks.
std::shared_ptr<spdlog::logger> GetLogger();
// The current log file, empty when there is none.
std::filesystem::path GetLogFilePath();
// The log file the last InitLogging was asked for but could not open (a folder, a
// FIFO, a device, a parent that is a file, no permission); empty when there is none.
std::filesystem::path GetUnopenedLogFilePath();
// Writes the sinks' buffers out; also done by itself at least once a second once
// InitLogging ran, so a crash loses at most the last second.
void FlushLogging();
// Drops every logger and sink (process end, tests).
void ShutdownLogging();

}  // namespace vantor
