// Values: each owned value is a heap tree; handing it to a container moves the
// tree in and frees the root.
#include <execinfo.h>

#include <cstdio>
#include <new>

#include "internal.h"

namespace sentry_standin {

namespace {

constexpr std::size_t kCrashArenaBytes = 1024 * 1024;
char* arena = nullptr;
// Offset of the next free byte. It only grows, since arena blocks are not reused.
std::atomic<std::size_t> arena_used{0};
std::atomic<bool> arena_in_use{false};

bool InArena(const void* pointer) {
  const char* p = static_cast<const char*>(pointer);
  return arena && p >= arena && p < arena + kCrashArenaBytes;
}

}  // namespace

void ReserveCrashArena() {
  if (!arena) arena = static_cast<char*>(::operator new(kCrashArenaBytes));
}

// The switch is one-way: nothing sets the flag back, so later value allocations keep trying the
// arena first.
void UseCrashArena() { arena_in_use.store(true); }

void* ValueAllocate(std::size_t bytes) {
  if (arena && arena_in_use.load()) {
    // Rounds up to a multiple of 16 so that the next block stays aligned: 20 bytes become 35 & ~15
    // = 32.
    const std::size_t rounded = (bytes + 15) & ~std::size_t(15);
    // The atomic add gives each caller its own range without a lock.
    const std::size_t at = arena_used.fetch_add(rounded);
    if (at + rounded <= kCrashArenaBytes) return arena + at;
  }
  return ::operator new(bytes);
}

// Decides by address rather than by the current mode, because a block taken from the heap before
// the switch may be freed after it. Freeing an arena block does nothing.
void ValueFree(void* pointer) {
  if (!InArena(pointer)) ::operator delete(pointer);
}

// Undoes Wrap: moves the tree out, destroys the emptied root and releases its storage, after which
// the handle dangles. Only pass owned values; one from sentry_value_get_by_key points inside its
// parent and was not allocated on its own.
ValueJson Take(sentry_value_t value) {
  ValueJson* node = Node(value);
  if (!node) return ValueJson();
  ValueJson json = std::move(*node);
  node->~ValueJson();
  ValueFree(node);
  return json;
}

// Goes through text because the two JSON types differ in string type and allocator. Replacing
// invalid UTF-8 keeps dump from throwing.
Json TakeJson(sentry_value_t value) {
  const ValueJson json = Take(value);
  if (json.is_null()) return Json();
  const ValueString text = json.dump(-1, ' ', false, ValueJson::error_handler_t::replace);
  return Json::parse(std::string_view(text.data(), text.size()));
}

// Uses placement new on ValueAllocate storage, so the root must be released through Take and not
// with a plain delete.
sentry_value_t Wrap(ValueJson json) {
  void* storage = ValueAllocate(sizeof(ValueJson));
  return sentry_value_t{new (storage) ValueJson(std::move(json))};
}


}  // namespace sentry_standin

using Json = sentry_standin::ValueJson;
using sentry_standin::Node;
using sentry_standin::Take;
using sentry_standin::Wrap;

extern "C" {

sentry_value_t sentry_value_new_event(void) {
  Json event = Json::object();
  const std::string id = sentry_standin::UuidHex(sentry_standin::NewUuid());
  event["event_id"] = id.c_str();
  return Wrap(std::move(event));
}
sentry_value_t sentry_value_new_object(void) { return Wrap(Json::object()); }
sentry_value_t sentry_value_new_list(void) { return Wrap(Json::array()); }
sentry_value_t sentry_value_new_string(const char* value) { return Wrap(Json(value ? value : "")); }
sentry_value_t sentry_value_new_null(void) { return sentry_value_t{nullptr}; }

sentry_value_t sentry_value_new_thread(uint64_t id, const char* name) {
  Json thread = Json::object();
  thread["id"] = id;
  if (name) thread["name"] = name;
  return Wrap(std::move(thread));
}

sentry_value_t sentry_value_new_exception(const char* type, const char* value) {
  Json exception = Json::object();
  exception["type"] = type ? type : "";
  exception["value"] = value ? value : "";
  return Wrap(std::move(exception));
}

// The value stays the caller's and is changed in place. With null ips the current thread's own
// stack is captured, at most 64 frames, and the len passed in is ignored.
void sentry_value_set_stacktrace(sentry_value_t value, void** ips, size_t len) {
  Json* node = Node(value);
  if (!node || !node->is_object()) return;
  void* own[64];
  if (!ips) {
    len = static_cast<size_t>(backtrace(own, 64));
    ips = own;
  }
  Json frames = Json::array();
  // Oldest first: the caller chain ends with the innermost frame.
  for (size_t i = len; i > 0; --i) {
    // "0x", up to 16 hex digits and the NUL need 19 bytes, so a 64-bit address is not cut.
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ips[i - 1])));
    frames.push_back(Json{{"instruction_addr", text}});
  }
  (*node)["stacktrace"] = Json{{"frames", std::move(frames)}};
}

// Consumes v whether or not it succeeds: on failure Take frees it and 1 is returned, so the caller
// must not use v afterwards. An existing entry under the same key is replaced.
int sentry_value_set_by_key(sentry_value_t value, const char* k, sentry_value_t v) {
  Json* node = Node(value);
  if (!node || !node->is_object() || !k) {
    Take(v);
    return 1;
  }
  (*node)[k] = Take(v);
  return 0;
}

// Returns a borrowed handle into the parent's tree, not a copy. It ends with the parent or when
// that entry is replaced, and must not be handed to a function that takes ownership.
sentry_value_t sentry_value_get_by_key(sentry_value_t value, const char* k) {
  Json* node = Node(value);
  if (!node || !node->is_object() || !k) return sentry_value_t{nullptr};
  auto found = node->find(k);
  if (found == node->end()) return sentry_value_t{nullptr};
  return sentry_value_t{&*found};
}

// Covers both forms of null: a handle without a node, and a node holding JSON null.
int sentry_value_is_null(sentry_value_t value) {
  Json* node = Node(value);
  return !node || node->is_null();
}

// Takes ownership of v on both paths, as sentry_value_set_by_key does; a target that is not a list
// frees it and returns 1.
int sentry_value_append(sentry_value_t value, sentry_value_t v) {
  Json* node = Node(value);
  if (!node || !node->is_array()) {
    Take(v);
    return 1;
  }
  node->push_back(Take(v));
  return 0;
}

// The first call creates the nested "threads" object and its "values" list, as indexing and
// push_back turn null nodes into containers; later calls append. The thread is consumed even when
// the event is unusable.
void sentry_event_add_thread(sentry_value_t event, sentry_value_t thread) {
  Json* node = Node(event);
  if (!node || !node->is_object()) {
    Take(thread);
    return;
  }
  (*node)["threads"]["values"].push_back(Take(thread));
}

// Repeated calls keep the exceptions in call order, and ownership passes here as it does for
// threads.
void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception) {
  Json* node = Node(event);
  if (!node || !node->is_object()) {
    Take(exception);
    return;
  }
  (*node)["exception"]["values"].push_back(Take(exception));
}

}  // extern "C"
