// Achievements of the title: unlock events and their listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vantor::system::xam {

struct AchievementEvent {
  uint32_t title_id = 0;
  uint32_t achievement_id = 0;
  std::string name;
  std::string description;
};

class AchievementManager {
 public:
  using Callback = std::function<void(const AchievementEvent&)>;

  // Listeners get every unlock; the answer identifies the registration (never 0).
  uint64_t RegisterNotificationCallback(Callback callback);
  void UnregisterCallback(uint64_t id);

  // Records an unlock (once per achievement) and tells the listeners.
  // False when it was unlocked before.
  bool UnlockAchievement(const AchievementEvent& event);
  bool IsUnlocked(uint32_t title_id, uint32_t achievement_id) const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Callback> callbacks_;
  std::set<std::pair<uint32_t, uint32_t>> unlocked_;
};

}  // namespace vantor::system::xam
