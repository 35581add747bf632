#include "gpu/settings/live_settings.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "gpu/host/json_text.h"
#include "gpu/host/renderer_selection.h"
#include "vantor/cvar.h"

VANTOR_DECLARE_string(graphics_device);

std::string& FLAGS_native_backend_storage_() {
  static std::string value = "d3d12";
  return value;
}

namespace gpu {
namespace {

vantor::cvar::FlagRegistrar native_backend_registrar =
    vantor::cvar::FlagRegistrar(vantor::cvar::MakeStringEntry("native_backend", "quenmark/Graphics",
                                                               "Native renderer graphics API",
                                                               &FLAGS_native_backend_storage_()))
        .allowed({"d3d12", "vulkan"})
        .lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);

struct PluginOptions {
  bool vsync = true;
  bool anisotropic_override = false;
  std::int32_t swap_post_effect = 0;
  std::int32_t draw_resolution_scale_x = 1;
  std::int32_t draw_resolution_scale_y = 1;
  double resolution_scale = 1.0;
  std::vector<vantor::cvar::FlagRegistrar> registrars;
};

PluginOptions& Options() {
  static PluginOptions options;
  return options;
}

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

LiveSettings& Applied() {
  static LiveSettings settings;
  return settings;
}

std::string& Description() {
  static std::string description;
  return description;
}

float ScaleSetting(const char* name) {
  if (vantor::cvar::GetFlagInfo(name) == nullptr) return 1.0f;
  const auto value = vantor::cvar::Query<float>(name);
  return value > 0.0f ? value : 1.0f;
}

}  // namespace

void RegisterPluginOptions() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& o = Options();
    using namespace vantor::cvar;
    o.registrars.emplace_back(MakeBoolEntry("vsync", "GPU", "Present on vertical blank", &o.vsync));
    o.registrars.emplace_back(
        MakeBoolEntry("anisotropic_override", "GPU", "Force anisotropic filtering", &o.anisotropic_override));
    o.registrars.emplace_back(FlagRegistrar(MakeInt32Entry("swap_post_effect", "GPU",
                                                           "Effect before scaling: 0 none, 1 FXAA, 2 extreme FXAA",
                                                           &o.swap_post_effect))
                                  .range(0, 2));
    o.registrars.emplace_back(FlagRegistrar(MakeInt32Entry("draw_resolution_scale_x", "GPU",
                                                           "Horizontal internal resolution scale",
                                                           &o.draw_resolution_scale_x))
                                  .range(1, 4));
    o.registrars.emplace_back(FlagRegistrar(MakeInt32Entry("draw_resolution_scale_y", "GPU",
                                                           "Vertical internal resolution scale",
                                                           &o.draw_resolution_scale_y))
                                  .range(1, 4));
    o.registrars.emplace_back(
        FlagRegistrar(MakeDoubleEntry("resolution_scale", "GPU", "Internal resolution scale", &o.resolution_scale))
            .range(1.0, 4.0));
  });
}

void DescribeSettings() {
  LiveSettings settings;
  settings.resolution_scale_x = ScaleSetting("draw_resolution_scale_x");
  settings.resolution_scale_y = ScaleSetting("draw_resolution_scale_y");
  if (vantor::cvar::GetFlagInfo("msaa_samples") != nullptr) {
    settings.msaa_samples = vantor::cvar::Query<std::int32_t>("msaa_samples");
  }
  settings.device = FLAGS_graphics_device_storage_();
  settings.backend = FLAGS_native_backend_storage_();
  if (host::WineVersion() != nullptr) settings.backend = "vulkan";
  const std::string description = fmt::format(
      R"("backend":{},"device":{},"scale":[{},{}],"msaa_samples":{},"wine":{})", host::JsonString(settings.backend),
      host::JsonString(settings.device), settings.resolution_scale_x, settings.resolution_scale_y,
      settings.msaa_samples, host::WineVersion() != nullptr);
  std::lock_guard lock(SettingsMutex());
  Applied() = settings;
  Description() = description;
}

LiveSettings AppliedSettings() {
  std::lock_guard lock(SettingsMutex());
  return Applied();
}

std::string LastSettingsDescription() {
  std::lock_guard lock(SettingsMutex());
  return Description();
}

}  // namespace gpu
