// The runtime's overlay dialogs in a plain form: frame figures, the console of
// recent log lines, the settings, and the achievements with their toast.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantor/system/xam/achievement_manager.h"
#include "vantor/ui/imgui_drawer.h"

namespace vantor {
class Runtime;
}

namespace vantor::ui {

struct FrameStats {
  double frame_time = 0.0;  // milliseconds
  double frame_rate = 0.0;  // frames per second
  bool valid = false;
};

class DebugOverlayDialog final : public ImGuiDialog {
 public:
  DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> stats);
  void SetStatsProvider(std::function<FrameStats()> stats) { stats_ = std::move(stats); }
  // The figures the overlay shows now (the provider's, or none).
  FrameStats CurrentStats() const { return stats_ ? stats_() : FrameStats{}; }
  void OnDraw(ImGuiIO& io) override;

 private:
  std::function<FrameStats()> stats_;
};

// One retained log line as the console shows it.
struct ConsoleRecord {
  int level = 2;  // spdlog level
  std::string logger;
  std::string text;
};
// Fills `out` with the retained records, oldest first, and answers how many
// records were captured in all.
using ConsoleReader = std::function<uint64_t(std::vector<ConsoleRecord>& out)>;

class ConsoleDialog final : public ImGuiDialog {
 public:
  ConsoleDialog(ImGuiDrawer* drawer, ConsoleReader reader);
  // Any shared log sink that can copy its records: `uint64_t CopyRecords(std::vector<ConsoleRecord>&)`.
  template <typename Sink>
    requires requires(Sink& sink, std::vector<ConsoleRecord>& out) {
      { sink.CopyRecords(out) } -> std::convertible_to<uint64_t>;
    }
  ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<Sink> sink)
      : ConsoleDialog(drawer, sink ? ConsoleReader([sink](std::vector<ConsoleRecord>& out) {
                                       return static_cast<uint64_t>(sink->CopyRecords(out));
                                     })
                                   : ConsoleReader()) {}
  // Reads the source (called by every draw).
  uint64_t Refresh();
  const std::vector<ConsoleRecord>& lines() const { return lines_; }
  void OnDraw(ImGuiIO& io) override;

 private:
  ConsoleReader reader_;
  std::vector<ConsoleRecord> lines_;
  uint64_t total_ = 0;
};

class SettingsDialog final : public ImGuiDialog {
 public:
  SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_file);
  const std::filesystem::path& config_file() const { return config_file_; }
  void OnDraw(ImGuiIO& io) override;

 private:
  std::filesystem::path config_file_;
  std::string filter_;
};

// Lists the achievements unlocked while it is open (it listens to the
// manager from construction to destruction).
class AchievementsOverlayDialog final : public ImGuiDialog {
 public:
  AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime,
                            system::xam::AchievementManager* achievements);
  ~AchievementsOverlayDialog() override;
  std::vector<system::xam::AchievementEvent> unlocked() const;
  void OnDraw(ImGuiIO& io) override;

 private:
  // Kept for the icons the dialog will draw; unused until then.
  [[maybe_unused]] ImmediateDrawer* immediate_drawer_;
  [[maybe_unused]] Runtime* runtime_;
  system::xam::AchievementManager* achievements_;
  uint64_t callback_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<system::xam::AchievementEvent> unlocked_;
};

// Told of every achievement event while it exists.
class AchievementNotificationDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  virtual void OnAchievementEvent(const system::xam::AchievementEvent& event) = 0;
};

// Shows each unlocked achievement for four seconds, one after the other.
class AchievementToastDialog final : public AchievementNotificationDialog {
 public:
  AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime);
  void OnAchievementEvent(const system::xam::AchievementEvent& event) override;
  size_t pending() const;
  void OnDraw(ImGuiIO& io) override;

 private:
  // Kept for the icons the dialog will draw; unused until then.
  [[maybe_unused]] ImmediateDrawer* immediate_drawer_;
  [[maybe_unused]] Runtime* runtime_;
  mutable std::mutex mutex_;
  std::deque<system::xam::AchievementEvent> queue_;
  double shown_for_ = 0.0;
};

}  // namespace vantor::ui
