// Category loggers over one shared set of sinks. Loggers are replaced, never
// changed, when the sinks change, so a thread holding a logger pointer keeps a
// valid logger; replaced loggers are kept until ShutdownLogging.
#include "vantor/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "vantor/cvar.h"
#include "vantor/filesystem.h"
#include "vantor/flags.h"

namespace vantor {

namespace {

constexpr const char* kDefaultCategories[] = {"core", "cpu", "krnl", "gpu", "apu", "fs", "ui", "input"};
constexpr size_t kMaxCategories = 256;
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] [%t] %v";

struct State {
  std::mutex mutex;
  std::vector<std::string> names;                        // by category id
  std::atomic<spdlog::logger*> raw[kMaxCategories] = {};  // current logger per category
  std::vector<std::shared_ptr<spdlog::logger>> current;  // owners of raw[]
  std::vector<std::shared_ptr<spdlog::logger>> retired;  // replaced loggers still in reach
  std::shared_ptr<spdlog::logger> main;
  std::vector<spdlog::sink_ptr> base_sinks;   // console and file
  std::vector<spdlog::sink_ptr> added_sinks;  // AddSink
  LogConfig config;
  std::filesystem::path log_file;
  std::filesystem::path unopened_log_file;  // the file the last InitLogging could not open
  bool initialized = false;
  uint64_t level_callback = 0;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

std::vector<spdlog::sink_ptr> AllSinks(const State& state) {
  std::vector<spdlog::sink_ptr> sinks = state.base_sinks;
  sinks.insert(sinks.end(), state.added_sinks.begin(), state.added_sinks.end());
  return sinks;
}

spdlog::level::level_enum CategoryLevel(const State& state, const std::string& name) {
  auto it = state.config.category_levels.find(name);
  return it != state.config.category_levels.end() ? it->second : state.config.level;
}

std::shared_ptr<spdlog::logger> MakeLogger(const State& state, const std::string& name,
                                           spdlog::level::level_enum level) {
  auto sinks = AllSinks(state);
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(level);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

// Rebuilds every category logger and the main logger from the current sinks.
void RebuildLocked(State& state) {
  for (auto& logger : state.current) {
    if (logger) {
      state.retired.push_back(std::move(logger));
    }
  }
  state.current.clear();
  for (size_t id = 0; id < state.names.size(); ++id) {
    const spdlog::level::level_enum level = CategoryLevel(state, state.names[id]);
    auto logger = MakeLogger(state, state.names[id], level);
    state.raw[id].store(level == spdlog::level::off ? nullptr : logger.get());
    state.current.push_back(std::move(logger));
  }
  if (state.main) {
    state.retired.push_back(state.main);
  }
  state.main = MakeLogger(state, "vantor", state.config.level);
}

LogCategoryId RegisterLocked(State& state, std::string_view name) {
  for (size_t id = 0; id < state.names.size(); ++id) {
    if (state.names[id] == name) {
      return static_cast<LogCategoryId>(id);
    }
  }
  if (state.names.size() >= kMaxCategories) {
    return 0;
  }
  state.names.emplace_back(name);
  const auto id = static_cast<LogCategoryId>(state.names.size() - 1);
  if (state.initialized) {
    const spdlog::level::level_enum level = CategoryLevel(state, state.names[id]);
    auto logger = MakeLogger(state, state.names[id], level);
    state.raw[id].store(level == spdlog::level::off ? nullptr : logger.get());
    state.current.push_back(std::move(logger));
  }
  return id;
}

void EnsureCategoriesLocked(State& state) {
  if (state.names.empty()) {
    for (const char* name : kDefaultCategories) {
      state.names.emplace_back(name);
    }
  }
}

spdlog::sink_ptr MakeConsoleSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_pattern(kPattern);
  return sink;
}

// The log file may be anything a player or another process named: opened for writing,
// a FIFO would wait for a reader forever and a device would be renamed by the rotation.
// Only a regular file (links followed) or a missing one is taken; the check opens
// without blocking. Called before every opening of the sink, the rotation's included.
void RefuseAllButRegularFile(const spdlog::filename_t& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking opening for writing.
    const int error = errno;
    throw spdlog::spdlog_ex(error == ENXIO ? "not a regular file" : std::strerror(error));
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) throw spdlog::spdlog_ex("not a regular file");
}

// `path` with every link on it resolved, a final link whose target is missing included
// (opening it would create that target), in absolute normal form.
std::filesystem::path Resolved(std::filesystem::path path) {
  std::error_code error;
  for (int hops = 0; hops < 40; ++hops) {
    if (!path.is_absolute()) path = std::filesystem::absolute(path, error);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return path.lexically_normal();
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, error))) return resolved;
    const std::filesystem::path target = std::filesystem::read_symlink(resolved, error);
    if (error) return resolved;
    path = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return path.lexically_normal();
}

// True when `path` is `folder` or lies below it, element by element.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto inner = path.begin();
  for (const std::filesystem::path& element : folder) {
    if (element.empty()) break;  // the trailing separator of "folder/"
    if (inner == path.end() || *inner != element) return false;
    ++inner;
  }
  return true;
}

// A log file named after a file of the application's own folder (its settings, its
// records) would append the log to it. With the links on both sides resolved, a log file in
// the reserved folder is refused unless it lies in the folder there that holds the logs;
// a logs folder that leads back to the reserved folder itself (or above it) holds none.
void RefuseReservedPlace(const LogConfig& config, const spdlog::filename_t& name) {
  if (config.reserved_folder.empty()) return;
  const std::filesystem::path file = Resolved(name);
  const std::filesystem::path folder = Resolved(config.reserved_folder);
  if (!IsWithin(file, folder)) return;
  if (!config.reserved_logs_folder.empty()) {
    const std::filesystem::path logs = Resolved(config.reserved_logs_folder);
    if (!IsWithin(folder, logs) && IsWithin(file, logs)) return;
  }
  throw spdlog::spdlog_ex("it lies in " + config.reserved_folder + ", where only " +
                          (config.reserved_logs_folder.empty() ? std::string("nothing") : config.reserved_logs_folder) +
                          " may hold logs");
}

// Writes what the sinks hold to disk at least once a second, so that a crash loses at
// most the last second of the log.
class PeriodicFlush {
 public:
  void Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
};

PeriodicFlush& Flusher() {
  static PeriodicFlush* flusher = new PeriodicFlush;
  return *flusher;
}

}  // namespace

spdlog::level::level_enum ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "critical" || lower == "fatal") return spdlog::level::critical;
  if (lower == "off" || lower == "none") return spdlog::level::off;
  return spdlog::level::info;
}

void InitLoggingEarly() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (state.initialized) {
    return;
  }
  EnsureCategoriesLocked(state);
  state.config = LogConfig{};
  state.base_sinks = {MakeConsoleSink()};
  state.initialized = true;
  RebuildLocked(state);
}

std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& config_file) {
  std::map<std::string, std::string> levels;
  std::string text;
  if (filesystem::ReadRegularFile(config_file, filesystem::kMaxConfigBytes, text) != filesystem::ReadResult::kRead) {
    return levels;
  }
  try {
    toml::table table = toml::parse(text, config_file.string());
    if (const toml::table* categories = table["log_categories"].as_table()) {
      for (const auto& [key, node] : *categories) {
        if (auto value = node.value<std::string>()) {
          levels.emplace(std::string(key.str()), *value);
        }
      }
    }
  } catch (const toml::parse_error&) {
    levels.clear();
  }
  return levels;
}

LogConfig BuildLogConfig(std::optional<std::string> log_file, std::string_view level,
                         const std::map<std::string, std::string>& category_levels) {
  LogConfig config;
  if (log_file && !log_file->empty()) {
    config.log_file = std::move(log_file);
  }
  config.level = ParseLogLevel(level);
  for (const auto& [category, text] : category_levels) {
    config.category_levels[category] = ParseLogLevel(text);
  }
  return config;
}

bool InitLogging(const LogConfig& config) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  EnsureCategoriesLocked(state);
  state.config = config;
  state.base_sinks.clear();
  if (config.console) {
    state.base_sinks.push_back(MakeConsoleSink());
  }
  std::filesystem::path file;
  if (config.log_file) {
    file = std::filesystem::path(*config.log_file);
  } else if (!config.log_folder.empty() && !config.app_name.empty()) {
    file = std::filesystem::path(config.log_folder) / (config.app_name + ".log");
  }
  bool ok = true;
  state.log_file.clear();
  state.unopened_log_file.clear();
  if (!file.empty()) {
    try {
      RefuseReservedPlace(config, file.string());
      std::error_code error;
      if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
      }
      spdlog::file_event_handlers handlers;
      handlers.before_open = [reserved = config](const spdlog::filename_t& name) {
        RefuseReservedPlace(reserved, name);
        RefuseAllButRegularFile(name);
      };
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          file.string(), config.max_file_size, config.max_files, false, handlers);
      sink->set_pattern(kPattern);
      state.base_sinks.push_back(sink);
      state.log_file = file;
    } catch (const spdlog::spdlog_ex& error) {
      std::fprintf(stderr, "vantor: cannot open log file %s: %s\n", file.string().c_str(), error.what());
      state.unopened_log_file = file;
      ok = false;
    }
  }
  state.initialized = true;
  RebuildLocked(state);
  Flusher().Start();
  return ok;
}

void RegisterLogLevelCallback() {
  State& state = GetState();
  {
    std::lock_guard lock(state.mutex);
    if (state.level_callback) {
      return;
    }
  }
  const uint64_t id = cvar::RegisterChangeCallback("log_level", [](std::string_view, std::string_view value) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.config.level = ParseLogLevel(value);
    for (size_t i = 0; i < s.current.size(); ++i) {
      const spdlog::level::level_enum level = CategoryLevel(s, s.names[i]);
      s.current[i]->set_level(level);
      s.raw[i].store(level == spdlog::level::off ? nullptr : s.current[i].get());
    }
    if (s.main) {
      s.main->set_level(s.config.level);
    }
  });
  std::lock_guard lock(state.mutex);
  state.level_callback = id;
}

void AddSink(spdlog::sink_ptr sink) {
  if (!sink) {
    return;
  }
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  EnsureCategoriesLocked(state);
  if (std::find(state.added_sinks.begin(), state.added_sinks.end(), sink) != state.added_sinks.end()) {
    return;
  }
  state.added_sinks.push_back(std::move(sink));
  if (!state.initialized) {
    state.base_sinks = {MakeConsoleSink()};
    state.initialized = true;
  }
  RebuildLocked(state);
}

void RemoveSink(const spdlog::sink_ptr& sink) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  std::erase(state.added_sinks, sink);
  if (state.initialized) {
    RebuildLocked(state);
  }
}

LogCategoryId RegisterLogCategory(std::string_view name) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  EnsureCategoriesLocked(state);
  return RegisterLocked(state, name);
}

spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  if (id >= kMaxCategories) {
    return nullptr;
  }
  return GetState().raw[id].load(std::memory_order_acquire);
}

std::shared_ptr<spdlog::logger> GetLogger() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.main;
}

std::filesystem::path GetLogFilePath() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.log_file;
}

std::filesystem::path GetUnopenedLogFilePath() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.unopened_log_file;
}

void FlushLogging() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  for (const auto& sink : AllSinks(state)) {
    sink->flush();
  }
}

namespace {

void PeriodicFlush::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
    lock.unlock();
    FlushLogging();
    lock.lock();
  }
}

}  // namespace

void ShutdownLogging() {
  Flusher().Stop();
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  for (const auto& sink : AllSinks(state)) {
    sink->flush();
  }
  for (auto& raw : state.raw) {
    raw.store(nullptr);
  }
  state.current.clear();
  state.retired.clear();
  state.main.reset();
  state.base_sinks.clear();
  state.added_sinks.clear();
  state.log_file.clear();
  state.unopened_log_file.clear();
  state.initialized = false;
}

}  // namespace vantor
