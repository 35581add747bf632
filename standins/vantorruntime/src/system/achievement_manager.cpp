/*
 * Keeps the title's achievements and tells registered listeners when one is unlocked. One mutex
 * guards the list and the callbacks, and List hands out a copy.
 */
#include "vantor/system/achievement_manager.h"

#include <algorithm>

namespace vantor::system {

void AchievementManager::SetAchievements(std::vector<Achievement> achievements) {
  std::lock_guard lock(mutex_);
  achievements_ = std::move(achievements);
}

std::vector<Achievement> AchievementManager::List() const {
  std::lock_guard lock(mutex_);
  return achievements_;
}

bool AchievementManager::Unlock(uint32_t id) {
  AchievementEvent event;
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(achievements_.begin(), achievements_.end(), [&](const Achievement& a) { return a.id == id; });
    // An unknown id and a repeated unlock both return false, so listeners hear of an achievement
    // once while the list stays in place.
    if (it == achievements_.end() || it->unlocked) return false;
    it->unlocked = true;
    event = {it->id, it->label, it->description, it->gamerscore};
    // Copied so that the calls happen without the mutex, letting a callback use this manager
    // without deadlock. One unregistered meanwhile may still be called.
    for (auto& [key, callback] : callbacks_) callbacks.push_back(callback);
  }
  for (auto& callback : callbacks) callback(event);
  return true;
}

bool AchievementManager::IsUnlocked(uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : achievements_) {
    if (a.id == id) return a.unlocked;
  }
  return false;
}

uint64_t AchievementManager::RegisterNotificationCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  callbacks_[id] = std::move(callback);
  return id;
}

void AchievementManager::UnregisterCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace vantor::system
