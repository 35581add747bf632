// The report context: what kind of system the title ran on (renderer, backend,
// adapter, runtime, game copy, downloadable content) and which thread
// crashed. One process-wide store keeps the facts as report tags and named
// contexts, records each as incident metadata the moment it is set, and hands
// it to crash reporting when reporting runs; facts set earlier reach it through
// ApplyStored once reporting started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::report_context {

inline constexpr std::size_t kTagLimit = 200;
inline constexpr std::size_t kContextLimit = 4096;
inline constexpr std::size_t kFilesDifferentShown = 8;

using DevkitHandler = std::function<void(const std::string& module_name)>;

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::map<std::string, std::string>> contexts;
  std::string fatal_fingerprint;
  std::vector<std::string> devkit_modules;
  DevkitHandler devkit_handler;
};

// The process's store, created on first use.
Store& ProcessStore();

void SetRenderer(std::string_view renderer, std::string_view backend, std::int32_t frame_rate,
                 double resolution_scale, std::int32_t msaa_samples);
void UpdateGraphics(double resolution_scale, std::int32_t msaa_samples);
// wine_version: null outside Wine.
void SetRuntime(const char* wine_version);
void SetGameData(bool is_image, std::uint32_t title_id, std::string_view xex_digest);
void SetGameFiles(std::string_view verdict, const std::vector<std::string>& names);
void SetDlc(const std::vector<std::string>& names);
void SetGpu(std::string_view backend, std::string_view name, std::uint32_t vendor_id, std::uint32_t device_id,
            std::string_view version);
void SetDevkitModuleHandler(DevkitHandler handler);
// Sets every stored tag, context and the fatal fingerprint on crash reporting
// when it runs; does nothing otherwise.
void ApplyStored();

// Names the calling thread's role; the first role a thread names stays. The
// text is kept for the life of the process. When VANTOR_NATIVE_SENTRY_FAULT
// names this role, the first thread to name it faults (a developer check of
// the crash path).
void SetThreadRole(std::string_view role);
// The calling thread's role, "other" when it named none. Reads only
// thread-local state, so the crash path may call it.
const char* ThreadRole();

// With the store's mutex held: the store's primitive operations, shared with
// the log sink.
void SetTag(Store& store, const std::string& key, std::string_view value);
void SetContext(Store& store, const std::string& name, const std::map<std::string, std::string>& entries);
std::string JoinNames(const std::vector<std::string>& names, std::size_t limit);
// The first `limit` bytes of text, never splitting a UTF-8 character.
std::string_view CutText(std::string_view text, std::size_t limit);

// The verification fault's one-time state, reset so that a test can name the
// fault again; and the thread role cleared for the calling thread.
void ResetVerificationFaultForTesting();
void ClearThreadRoleForTesting();

}  // namespace quenmark::report_context
