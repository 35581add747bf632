#include "vantor/system/xam/achievement_manager.h"

#include <vector>

namespace vantor::system::xam {

uint64_t AchievementManager::RegisterNotificationCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  callbacks_[id] = std::move(callback);
  return id;
}

void AchievementManager::UnregisterCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

bool AchievementManager::UnlockAchievement(const AchievementEvent& event) {
  std::vector<Callback> listeners;
  {
    std::lock_guard lock(mutex_);
    if (!unlocked_.insert({event.title_id, event.achievement_id}).second) {
      return false;
    }
    for (const auto& [id, callback] : callbacks_) {
      listeners.push_back(callback);
    }
  }
  // Called outside the lock, so a listener may unregister itself.
  for (const Callback& callback : listeners) {
    if (callback) callback(event);
  }
  return true;
}

bool AchievementManager::IsUnlocked(uint32_t title_id, uint32_t achievement_id) const {
  std::lock_guard lock(mutex_);
  return unlocked_.count({title_id, achievement_id}) != 0;
}

}  // namespace vantor::system::xam
