/*
 * Implements events as entries in one table, guarded by a single mutex that also serves every
 * event's condition variable. A handle is just the entry's number cast to a pointer, so each call
 * looks it up under the lock before touching the event. Setting an event wakes its waiters and
 * then runs the observer outside the lock. Failures are reported through a per-thread error code.
 */
#include "winevent/winevent.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct EventObject {
  bool manual_reset = false;
  bool signaled = false;
  std::function<void()> observer;
  std::condition_variable changed;
};

struct Table {
  std::mutex mutex;
  // Starts at 1 so that no event gets the null handle. Numbers are not reused after a close, so a
  // stale handle cannot reach a newer event.
  std::uintptr_t next = 1;
  // Shared ownership keeps an event alive for a thread still waiting on it after CloseHandle
  // erased the entry.
  std::unordered_map<std::uintptr_t, std::shared_ptr<EventObject>> events;
};

Table& Events() {
  static Table table;
  return table;
}

// Successful calls do not reset this, so it is meaningful only right after a failure.
thread_local DWORD last_error = 0;

std::uintptr_t Key(HANDLE event) { return reinterpret_cast<std::uintptr_t>(event); }

// The event of a handle, with the table lock held by `lock`; null sets the error.
std::shared_ptr<EventObject> Find(HANDLE event) {
  Table& table = Events();
  auto it = table.events.find(Key(event));
  if (it == table.events.end()) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return it->second;
}

}  // namespace

HANDLE CreateEventW(const void* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  if (attributes != nullptr || name != nullptr) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto object = std::make_shared<EventObject>();
  object->manual_reset = manual_reset != 0;
  object->signaled = initial_state != 0;
  Table& table = Events();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t key = table.next++;
  table.events.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

BOOL SetEvent(HANDLE event) {
  std::function<void()> observer;
  {
    Table& table = Events();
    std::lock_guard lock(table.mutex);
    auto object = Find(event);
    if (!object) return 0;
    // Setting an already set event changes nothing, so two sets before a wait release an
    // auto-reset event once.
    object->signaled = true;
    object->changed.notify_all();
    observer = object->observer;
  }
  // Runs on a copy after unlocking, because the mutex is not recursive and an observer calling
  // back into these functions would deadlock.
  if (observer) observer();
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  Table& table = Events();
  std::lock_guard lock(table.mutex);
  auto object = Find(event);
  if (!object) return 0;
  object->signaled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
  Table& table = Events();
  std::unique_lock lock(table.mutex);
  auto object = Find(event);
  if (!object) return WAIT_FAILED;
  const auto ready = [&] { return object->signaled; };
  // INFINITE needs its own branch: taken as a number, 4294967295 ms would time out after about
  // 49.7 days.
  if (milliseconds == INFINITE) {
    object->changed.wait(lock, ready);
  } else if (!object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  // Done while the lock is still held, so only one of several woken threads takes an auto-reset
  // event. The others find it cleared and go on waiting.
  if (!object->manual_reset) object->signaled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE event) {
  Table& table = Events();
  std::lock_guard lock(table.mutex);
  if (table.events.erase(Key(event)) == 0) {
    last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  return 1;
}

DWORD GetLastError() { return last_error; }

namespace winevent {

bool ObserveSet(HANDLE event, std::function<void()> observer) {
  Table& table = Events();
  std::lock_guard lock(table.mutex);
  auto object = Find(event);
  if (!object) return false;
  // Replaces any earlier observer; an event has just one.
  object->observer = std::move(observer);
  return true;
}

std::uint64_t OpenEvents() {
  Table& table = Events();
  std::lock_guard lock(table.mutex);
  return table.events.size();
}

}  // namespace winevent
