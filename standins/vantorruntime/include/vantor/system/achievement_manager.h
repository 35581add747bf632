// The title's achievements and the callbacks told when one unlocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vantor::system {

struct Achievement {
  uint32_t id = 0;
  std::string label;
  std::string description;
  uint32_t gamerscore = 0;
  bool unlocked = false;
};

struct AchievementEvent {
  uint32_t id = 0;
  std::string label;
  std::string description;
  uint32_t gamerscore = 0;
};

class AchievementManager {
 public:
  using Callback = std::function<void(const AchievementEvent&)>;

  void SetAchievements(std::vector<Achievement> achievements);
  std::vector<Achievement> List() const;
  // Unlocks a known, still locked achievement and tells every callback;
  // false otherwise.
  bool Unlock(uint32_t id);
  bool IsUnlocked(uint32_t id) const;

  // Ids start at 1; callbacks run on the unlocking thread, outside the lock.
  uint64_t RegisterNotificationCallback(Callback callback);
  void UnregisterCallback(uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::vector<Achievement> achievements_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_id_ = 1;
};

}  // namespace vantor::system
