/*
 * Keeps the facts for crash reports in one process-wide store and copies them to incident metadata
 * and, while reporting is active, to Sentry. The public setters take the store's mutex, format
 * their values and pass them to SetTag and SetContext, which cut the text and expect that mutex to
 * be held already. Values set before reporting starts wait in the maps until ApplyStored replays
 * them. Thread roles stay outside the store, as thread-local pointers to interned text, so reading
 * one takes no lock.
 */
#include "diagnostics/report_context.h"

#include <atomic>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sentry.h>
#include <vantor/logging.h>
#include <vantor/system/xthread.h>

#include "diagnostics/channel.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "reporting/state.h"

namespace quenmark::report_context {
namespace {

// Address of the verification fault's read: low enough never to be mapped.
constexpr std::uintptr_t kVerificationFaultAddress = 0x28;

// Null until the thread names a role, then a pointer to text owned by InternRole.
thread_local const char* thread_role = nullptr;
std::atomic<bool> verification_fault_fired{false};

// Role texts live as long as the process; a set never moves its elements.
const char* InternRole(std::string_view role) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> roles;
  std::lock_guard lock(mutex);
  auto found = roles.find(role);
  if (found == roles.end()) found = roles.emplace(role).first;
  return found->c_str();
}

// The environment is read on the first call only; a later change to the variable has no effect.
const std::optional<std::string>& VerificationFaultRole() {
  static const std::optional<std::string> role = platform::GetEnvironmentVariable("VANTOR_NATIVE_SENTRY_FAULT");
  return role;
}

// The general format drops trailing zeros: 1.0 gives "1" and 1.5 gives "1.5".
std::string ScaleText(double scale) { return fmt::format("{:g}", scale); }

// Sends the whole stored context, not just the changed keys, because Sentry replaces a context of
// the same name. The store's mutex must be held. Sentry takes over the object, so it is not
// released here.
void ApplyContext(Store& store, const std::string& name) {
  if (!reporting::IsActive()) return;
  sentry_value_t object = sentry_value_new_object();
  for (const auto& [key, value] : store.contexts[name]) {
    sentry_value_set_by_key(object, key.c_str(), sentry_value_new_string(value.c_str()));
  }
  sentry_set_context(name.c_str(), object);
}

}  // namespace

Store& ProcessStore() {
  static Store store;
  return store;
}

// The result is a view into the caller's text. The byte at `end` is the first one dropped; if it
// is a continuation byte, the cut would split a character. With limit 4, "abc…" has a continuation
// byte at index 4, so the cut moves back to 3 and leaves "abc".
std::string_view CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back off over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The metadata is recorded whether or not reporting is active, and the map keeps the same cut text
// for ApplyStored.
void SetTag(Store& store, const std::string& key, std::string_view value) {
  const std::string cut(CutText(value, kTagLimit));
  incidents::RecordMetadata("tag." + key, cut);
  if (reporting::IsActive()) sentry_set_tag(key.c_str(), cut.c_str());
  store.tags[key] = cut;
}

// Merges into the stored context: keys missing from `entries` keep their earlier values.
void SetContext(Store& store, const std::string& name, const std::map<std::string, std::string>& entries) {
  auto& stored = store.contexts[name];
  for (const auto& [key, value] : entries) {
    std::string cut(CutText(value, kContextLimit));
    incidents::RecordMetadata(name + "." + key, cut);
    stored[key] = std::move(cut);
  }
  ApplyContext(store, name);
}

std::string JoinNames(const std::vector<std::string>& names, std::size_t limit) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  // The limit applies to the joined text, so the last name shown may be cut short.
  return std::string(CutText(joined, limit));
}

void SetRenderer(std::string_view renderer, std::string_view backend, std::int32_t frame_rate,
                 double resolution_scale, std::int32_t msaa_samples) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  // A scale of zero or below is reported as "auto".
  const std::string scale = resolution_scale > 0 ? ScaleText(resolution_scale) : "auto";
  const std::string rate = std::to_string(frame_rate);
  const std::string msaa = std::to_string(msaa_samples);
  SetTag(store, "renderer", renderer);
  SetTag(store, "backend", backend);
  SetTag(store, "frame_rate", rate);
  SetTag(store, "resolution_scale", scale);
  SetTag(store, "msaa", msaa);
  // The context keeps the requested backend under its own key, because SetGpu later writes the
  // "backend" tag again.
  SetContext(store, "graphics",
             {{"renderer", std::string(renderer)},
              {"backend_requested", std::string(backend)},
              {"frame_rate", rate},
              {"resolution_scale", scale},
              {"msaa_samples", msaa}});
}

void UpdateGraphics(double resolution_scale, std::int32_t msaa_samples) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  const std::string scale = ScaleText(resolution_scale);
  const std::string msaa = std::to_string(msaa_samples);
  SetTag(store, "resolution_scale", scale);
  SetTag(store, "msaa", msaa);
  // Passing two keys is enough, since the merge keeps the renderer, backend and frame rate set by
  // SetRenderer.
  SetContext(store, "graphics", {{"resolution_scale", scale}, {"msaa_samples", msaa}});
}

void SetRuntime(const char* wine_version) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  SetTag(store, "runtime", wine_version ? "wine" : "native");
  if (wine_version) SetContext(store, "runtime", {{"wine_version", wine_version}});
}

void SetGameData(bool is_image, std::uint32_t title_id, std::string_view xex_digest) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  const char* data = is_image ? "iso" : "folder";
  SetTag(store, "game_data", data);
  // The title id is padded to eight digits, so 0x1234 becomes "00001234".
  SetContext(store, "game",
             {{"title_id", fmt::format("{:08X}", title_id)}, {"xex_xxh3", std::string(xex_digest)}, {"data", data}});
}

void SetGameFiles(std::string_view verdict, const std::vector<std::string>& names) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  // Three names give three and twenty give the first eight; the minimum also keeps the iterator
  // below within the vector.
  const std::size_t shown = std::min(names.size(), kFilesDifferentShown);
  const std::vector<std::string> first(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown));
  SetTag(store, "game_files", verdict);
  SetContext(store, "game", {{"files_different", JoinNames(first, kContextLimit)}});
}

void SetDlc(const std::vector<std::string>& names) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  SetTag(store, "dlc_count", std::to_string(names.size()));
  // Modules already recorded by the log sink take precedence; "none" is written only while their
  // list is empty, and a later refusal overwrites it.
  if (store.devkit_modules.empty()) SetTag(store, "dlc_devkit", "none");
  SetContext(store, "game", {{"dlc", JoinNames(names, kContextLimit)}});
}

void SetGpu(std::string_view backend, std::string_view name, std::uint32_t vendor_id, std::uint32_t device_id,
            std::string_view version) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  // An id outside these three becomes "other", but the context still carries the number itself.
  const char* vendor = vendor_id == 0x10DE ? "NVIDIA" : vendor_id == 0x1002 ? "AMD" : vendor_id == 0x8086 ? "Intel"
                                                                                                          : "other";
  SetTag(store, "backend", backend);
  SetContext(store, "gpu",
             {{"name", std::string(name)},
              {"vendor_name", vendor},
              {"vendor_id", fmt::format("0x{:04X}", vendor_id)},
              {"id", fmt::format("0x{:04X}", device_id)},
              {"version", std::string(version)},
              {"api_type", std::string(backend)}});
}

void SetDevkitModuleHandler(DevkitHandler handler) {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  store.devkit_handler = std::move(handler);
}

void ApplyStored() {
  Store& store = ProcessStore();
  std::lock_guard lock(store.mutex);
  if (!reporting::IsActive()) return;
  for (const auto& [key, value] : store.tags) sentry_set_tag(key.c_str(), value.c_str());
  // The names come from the map itself, so the lookup in ApplyContext inserts nothing during this
  // iteration.
  for (const auto& entry : store.contexts) ApplyContext(store, entry.first);
  if (!store.fatal_fingerprint.empty()) sentry_set_fingerprint("fatal", store.fatal_fingerprint.c_str(), nullptr);
}

void SetThreadRole(std::string_view role) {
  // A thread that already has a role leaves here, so it cannot reach the fault check below either.
  if (thread_role) return;
  // Interned because the caller's view may not outlive this call, while the pointer must.
  thread_role = InternRole(role);
  if (vantor::system::XThread* guest = vantor::system::XThread::GetCurrentThread()) {
    guest->set_name(fmt::format("Guest {}", thread_role));
  }
  const std::optional<std::string>& fault_role = VerificationFaultRole();
  if (!fault_role || *fault_role != role) return;
  // The exchange returns the old value, so when several threads name the role at once just one
  // goes on to fault.
  if (verification_fault_fired.exchange(true)) return;
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->error("[sentry] Triggering requested verification fault on the {} thread", thread_role);
  }
  // Flushed first, because the fault may end the process before buffered log lines are written.
  vantor::FlushLogging();
  platform::FaultByRead(kVerificationFaultAddress);
}

const char* ThreadRole() { return thread_role ? thread_role : "other"; }

// Clears the fired flag only; the role read from the environment stays cached.
void ResetVerificationFaultForTesting() { verification_fault_fired.store(false); }
void ClearThreadRoleForTesting() { thread_role = nullptr; }

}  // namespace quenmark::report_context
