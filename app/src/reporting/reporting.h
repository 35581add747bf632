// Crash reporting with the player's consent. The reporting library runs in
// every run, so that crashes are captured into the collector's database, and
// uploads only when consent is given. It also sends the one error event the
// program raises itself (a renderer failure) and runs the developer
// verifications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sentry.h>

#include "reporting/state.h"

namespace quenmark::reporting {

// 0 local-only, 1 pending (nothing uploaded until consent is given),
// 2 authorized.
enum class ConsentMode : int { kLocalOnly = 0, kPending = 1, kAuthorized = 2 };

// The facts of a renderer failure; 0 or empty means none.
struct RendererFailure {
  std::uint64_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::string shutdown;
};

// The crash handler's file name beside the executable, and the error
// reporting sidecar that only some platforms have.
inline constexpr const char* kHandlerName = "crashpad_handler";
// The most the crash-report cache keeps while consent is unknown.
inline constexpr std::size_t kCacheMaxSize = 32 * 1024 * 1024;
inline constexpr const char* kSidecarName = "crashpad_wer.dll";

// "quenmark@<version or dev>+<build revision>".
std::string BuiltRelease(std::string_view version);
// The build setting: 12 lower-case hexadecimal digits of the source revision.
const char* BuildRevision();
// The DSN given to the library by mode: empty for local-only, else SENTRY_DSN
// when set and not empty, else the "crash_reporting_dsn" setting.
std::string DsnForMode(ConsentMode mode);

// Starts reporting once; true when the library runs. A later call only changes
// consent (see SetConsent) unless the mode is pending.
bool Initialize(const std::filesystem::path& executable_folder, const std::filesystem::path& cache_folder,
                std::string_view version, ConsentMode mode);
bool SetConsent(bool give);
void Shutdown();
void FinishStartupTransaction();
bool CaptureRendererFailure(std::string_view operation, std::string_view evidence, const RendererFailure& facts);
// The developer verification "error", "crash" or "fatal"; false when consent
// is not given or the value is none of them.
bool Verify(std::string_view value);
// The verification fixtures; every fixture ends the process or returns false.
bool RunVerificationFixture(std::string_view value);

// The library's callbacks.
void OnCollectorLog(sentry_level_t level, const char* format, va_list args, void* data);
sentry_value_t OnCrash(const sentry_ucontext_t* context, sentry_value_t event, void* data);

}  // namespace quenmark::reporting
