// The game choice: the location the player picked is probed on a background
// thread so that the menus keep drawing, and a ready choice is saved as
// "custom_game_root" in the configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "game_files/probe.h"

namespace quenmark::menu {

class GameChoice {
 public:
  struct Result {
    std::filesystem::path path;  // the location to use (the folder of a chosen default.xex)
    game_files::ProbeResult probe;
  };
  using Prober = std::function<game_files::ProbeResult(const std::filesystem::path&)>;
  // Steady-clock nanoseconds.
  using Clock = std::function<int64_t()>;

  explicit GameChoice(Prober probe, Clock clock = {});
  ~GameChoice();
  GameChoice(const GameChoice&) = delete;
  GameChoice& operator=(const GameChoice&) = delete;

  // False while an earlier result is untaken; otherwise starts the probe.
  bool Start(const std::filesystem::path& path);
  // A result is untaken.
  bool Outstanding() const { return pending_.valid(); }
  // Outstanding for 250 ms or more.
  bool IsWaiting() const;
  // The result once the probe has ended; never blocks.
  std::optional<Result> Take();

 private:
  int64_t Now() const;

  Prober probe_;
  Clock clock_;
  int64_t start_time_ = 0;
  std::future<Result> pending_;
};

// Writes `chosen` as "custom_game_root" into `config_file`, keeping every other
// key, through "<name>.tmp" moved over it. An existing file that cannot be
// read or parsed is never replaced. False with `error` set on failure.
bool SaveGameRoot(const std::filesystem::path& config_file, const std::filesystem::path& chosen, std::string& error);

}  // namespace quenmark::menu
