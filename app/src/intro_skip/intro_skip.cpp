#include "intro_skip/intro_skip.h"

#include <atomic>
#include <string_view>

#include <vantor/logging.h>

#include "intro_skip/intro_skip_settings.h"
#include "kernel/guest_access.h"

// The routines of the title the hook calls: the open routine it replaces, the
// one that turns an NT status into the thread's last error, and the translated
// last-error setter.
PPC_EXTERN_FUNC(__imp__sub_822DCA80);
PPC_EXTERN_FUNC(sub_8217F570);
PPC_EXTERN_FUNC(__imp__sub_8217F550);

namespace quenmark::intro_skip {
namespace {

constexpr size_t kMaxNameBytes = 260;
constexpr uint32_t kStatusObjectNameCollision = 0xC0000035u;
constexpr uint32_t kErrorFileExists = 80;
constexpr std::string_view kIntroVideos[] = {"halvane.bik", "logo_corpo_us.bik", "logo_corpo_emea.bik"};

// Negative: the setting decides; 0: do not skip; other: skip.
std::atomic<int32_t> skip_override{-1};

bool SkipWanted() {
  const int32_t value = skip_override.load();
  return value < 0 ? SkipIntroVideos().load() : value != 0;
}

std::string ReadLowerName(uint8_t* base, uint32_t address) {
  std::string name;
  if (address == 0) return name;
  for (size_t i = 0; i < kMaxNameBytes; ++i) {
    const char c = static_cast<char>(
        vantor::kernel::xboxkrnl::LoadGuest8(base, static_cast<uint32_t>(address + i)));
    if (c == '\0') break;
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return name;
}

}  // namespace

void SetOverride(bool skip) { skip_override.exchange(skip ? 1 : 0); }

bool IsIntroVideo(const std::string& lower_name) {
  const size_t separator = lower_name.find_last_of("\\/");
  const std::string_view base_name =
      separator == std::string::npos ? std::string_view(lower_name) : std::string_view(lower_name).substr(separator + 1);
  for (std::string_view video : kIntroVideos) {
    if (base_name == video) return true;
  }
  return false;
}

}  // namespace quenmark::intro_skip

PPC_FUNC_IMPL(sub_822DCA80) {
  using namespace quenmark::intro_skip;
  if (!SkipWanted()) {
    __imp__sub_822DCA80(ctx, base);
    return;
  }
  const std::string name = ReadLowerName(base, ctx.r3.u32);
  if (!IsIntroVideo(name)) {
    __imp__sub_822DCA80(ctx, base);
    return;
  }
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("[quenmark] intro video skipped: {}", name);
  }
  ctx.r3.u64 = kStatusObjectNameCollision;
  sub_8217F570(ctx, base);
  ctx.r3.u64 = kErrorFileExists;
  __imp__sub_8217F550(ctx, base);
  ctx.r3.u64 = 0xFFFFFFFFu;
}
