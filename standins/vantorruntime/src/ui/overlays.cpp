/*
 * Implements the ImGui dialogs laid over the running program: frame statistics, log console,
 * settings list, unlocked achievements and achievement toasts. Their OnDraw methods run inside
 * ImGuiDrawer::Draw on each paint and rebuild the window from current data. The achievement
 * dialogs receive events through callbacks and keep them under a mutex, so that drawing and
 * delivery can happen on different threads.
 */
#include "vantor/ui/overlays.h"

#include <algorithm>

#include "vantor/cvar.h"
#include "vantor/string_util.h"

namespace vantor::ui {

DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> stats)
    : ImGuiDialog(drawer), stats_(std::move(stats)) {}

void DebugOverlayDialog::OnDraw(ImGuiIO&) {
  FrameStats stats = CurrentStats();
  ImGui::SetNextWindowPos(ImVec2(8, 8), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.6f);
  // The ## prefix makes the name an identifier without a visible label. NoInputs lets the mouse
  // pass through the overlay.
  ImGui::Begin("##debug-overlay", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  if (stats.valid) {
    ImGui::Text("FPS: %.1f", stats.frame_rate);
    ImGui::Text("Frame time: %.2f ms", stats.frame_time);
  } else {
    ImGui::TextUnformatted("FPS: -");
    ImGui::TextUnformatted("Frame time: -");
  }
  // ImGui requires End after every Begin, whatever Begin returned, so these dialogs ignore its
  // result.
  ImGui::End();
}

ConsoleDialog::ConsoleDialog(ImGuiDrawer* drawer, ConsoleReader reader)
    : ImGuiDialog(drawer), reader_(std::move(reader)) {}

// Clears lines_ before the reader fills it, so lines do not pile up from frame to frame. Without a
// reader, both the lines and the total stay as they are.
uint64_t ConsoleDialog::Refresh() {
  if (!reader_) return total_;
  lines_.clear();
  total_ = reader_(lines_);
  return total_;
}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  Refresh();
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, io.DisplaySize.y * 0.45f), ImGuiCond_Always);
  ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
  ImGui::Text("%llu lines logged", static_cast<unsigned long long>(total_));
  ImGui::Separator();
  ImGui::BeginChild("##lines");
  for (const ConsoleRecord& line : lines_) {
    ImVec4 color(0.85f, 0.85f, 0.85f, 1.0f);
    // Levels from 4 up are red, level 3 is amber and lower ones are grey.
    if (line.level >= 4) {
      color = ImVec4(1.0f, 0.4f, 0.4f, 1.0f);
    } else if (line.level == 3) {
      color = ImVec4(1.0f, 0.8f, 0.3f, 1.0f);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // Printed unformatted, so a percent sign in a log line is not taken as a format specifier.
    ImGui::TextUnformatted(line.text.c_str());
    ImGui::PopStyleColor();
  }
  // Follows new lines only when the view is already at the bottom. With a maximum of 500, a view
  // scrolled back to 100 stays where it is.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::End();
}

SettingsDialog::SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_file)
    : ImGuiDialog(drawer), config_file_(std::move(config_file)) {}

void SettingsDialog::OnDraw(ImGuiIO& io) {
  // Applies when the window first appears, after which the user may resize it. A 500 by 1000
  // display gives 500 by 480.
  ImGui::SetNextWindowSize(ImVec2(std::min(io.DisplaySize.x, 640.0f), std::min(io.DisplaySize.y, 480.0f)),
                           ImGuiCond_FirstUseEver);
  ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoSavedSettings);
  std::string path = path_to_utf8(config_file_);
  ImGui::Text("Configuration file: %s", path.c_str());
  ImGui::Separator();
  // Names and values are fetched again on each draw, so a changed flag shows up in the next frame.
  for (const std::string& name : cvar::ListFlags()) {
    std::string value = cvar::GetFlagByName(name);
    ImGui::Text("%s = %s", name.c_str(), value.c_str());
  }
  ImGui::End();
}

AchievementsOverlayDialog::AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer,
                                                     Runtime* runtime, system::xam::AchievementManager* achievements)
    : ImGuiDialog(drawer), immediate_drawer_(immediate_drawer), runtime_(runtime), achievements_(achievements) {
  if (achievements_) {
    // The callback captures this, so it must be unregistered before the dialog goes away.
    callback_id_ = achievements_->RegisterNotificationCallback([this](const system::xam::AchievementEvent& event) {
      std::lock_guard lock(mutex_);
      unlocked_.push_back(event);
    });
  }
}

AchievementsOverlayDialog::~AchievementsOverlayDialog() {
  // Runs in the destructor body, before mutex_ and unlocked_ are destroyed, while the callback can
  // still use them. An id of zero means that nothing was registered.
  if (achievements_ && callback_id_) achievements_->UnregisterCallback(callback_id_);
}

// Returns a copy, so OnDraw can walk the list without holding the lock and blocking event
// delivery.
std::vector<system::xam::AchievementEvent> AchievementsOverlayDialog::unlocked() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

void AchievementsOverlayDialog::OnDraw(ImGuiIO& io) {
  ImGui::SetNextWindowSize(ImVec2(std::min(io.DisplaySize.x, 520.0f), std::min(io.DisplaySize.y, 420.0f)),
                           ImGuiCond_FirstUseEver);
  ImGui::Begin("Achievements", nullptr, ImGuiWindowFlags_NoSavedSettings);
  auto list = unlocked();
  if (list.empty()) ImGui::TextUnformatted("No achievement unlocked since this overlay opened.");
  for (const auto& a : list) {
    ImGui::Text("%s", a.name.c_str());
    if (!a.description.empty()) ImGui::TextDisabled("    %s", a.description.c_str());
  }
  ImGui::End();
}

AchievementToastDialog::AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer,
                                               Runtime* runtime)
    : AchievementNotificationDialog(drawer), immediate_drawer_(immediate_drawer), runtime_(runtime) {}

void AchievementToastDialog::OnAchievementEvent(const system::xam::AchievementEvent& event) {
  std::lock_guard lock(mutex_);
  queue_.push_back(event);
}

// The toast on screen counts too, because it stays at the front of the queue until its time is up.
size_t AchievementToastDialog::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void AchievementToastDialog::OnDraw(ImGuiIO& io) {
  system::xam::AchievementEvent current;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    // Time accumulates only while something is queued. With steps of 1 s, a toast is drawn at 1, 2
    // and 3 s; at 4 s it is popped and the next one starts from zero in the same frame.
    shown_for_ += io.DeltaTime;
    if (shown_for_ >= 4.0) {
      queue_.pop_front();
      shown_for_ = 0.0;
      if (queue_.empty()) return;
    }
    // Copied under the lock so that the ImGui calls below run without it.
    current = queue_.front();
  }
  // The pivot (0.5, 1) places the window's bottom centre at this point: on a 1280 by 720 display,
  // at (640, 680).
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y - 40.0f), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::Begin("##achievement-toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::Text("Achievement unlocked: %s", current.name.c_str());
  ImGui::End();
}

}  // namespace vantor::ui
