/*
 * Registers the native renderer's settings with the runtime's flag registry and condenses their
 * values into one bounded snapshot. The registrars at namespace scope run at program start, and
 * the last initializer adds the "GPU" options in the same phase. Setters write straight into the
 * variables; DescribeSettings later reads them together with some settings of the runtime, stores
 * a LiveSettings and keeps a JSON text that LastSettingsDescription hands out. A value set
 * afterwards appears in that text only once DescribeSettings runs again.
 */
#include "gpu/settings/graphics_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "gpu/host/adapters.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/settings/live_settings.h"
#include "gpu/settings/setting_text.h"

using vantor::cvar::FlagEntry;
using vantor::cvar::FlagRegistrar;
using vantor::cvar::FlagType;

// The storage is a function-local static, as in the functions below, so it is initialized on first
// use and a static initializer may take the reference whatever the initialization order. The
// initial value has to agree with the default text given at registration.
std::int32_t& FLAGS_max_frame_latency_storage_() {
  static std::int32_t value = 1;
  return value;
}
bool& FLAGS_triple_buffering_storage_() {
  static bool value = false;
  return value;
}
double& FLAGS_brightness_storage_() {
  static double value = 0.5;
  return value;
}
std::int32_t& FLAGS_msaa_samples_storage_() {
  static std::int32_t value = 0;
  return value;
}
bool& FLAGS_transparency_antialiasing_storage_() {
  static bool value = false;
  return value;
}
std::int32_t& FLAGS_frame_rate_storage_() {
  static std::int32_t value = 30;
  return value;
}
double& FLAGS_internal_resolution_scale_storage_() {
  static double value = 0.0;
  return value;
}
// The string is constructed at the latest while its registrar's arguments are evaluated, so at
// exit it is destroyed after the registrar whose getter and setter refer to it.
std::string& FLAGS_native_backend_storage_() {
  static std::string value = "d3d12";
  return value;
}

namespace gpu {
namespace {

constexpr const char* kGraphics = "quenmark/Graphics";

FlagEntry Entry(std::string name, FlagType type, std::string category, std::string help,
                std::function<bool(std::string_view)> parse, std::function<std::string()> print,
                std::string default_text) {
  FlagEntry entry;
  entry.name = std::move(name);
  entry.type = type;
  entry.category = std::move(category);
  entry.description = std::move(help);
  entry.set = std::move(parse);
  entry.get = std::move(print);
  // Does nothing: setting a flag changes its variable, and the new value takes effect when the
  // settings are next read.
  entry.notify = [](std::string_view) {};
  entry.lifecycle = vantor::cvar::Lifecycle::kRequiresRestart;
  entry.default_text = std::move(default_text);
  return entry;
}

// The parse and print functions of each value type; they capture only the variable.
FlagEntry BoolEntry(std::string name, std::string category, bool& value, std::string help, std::string default_text) {
  // A separate copy for the setter, since name is moved away in the same call and the order in
  // which arguments are evaluated is unspecified. The value is captured by reference and must
  // outlive the flag.
  std::string parse_name = name;
  return Entry(
      std::move(name), FlagType::kBool, std::move(category), std::move(help),
      [&value, parse_name](std::string_view text) {
        value = ParseBoolSetting(parse_name, text);
        return true;
      },
      [&value] { return std::string(PrintBoolSetting(value)); }, std::move(default_text));
}

FlagEntry IntEntry(std::string name, std::string category, std::int32_t& value, std::string help,
                   std::string default_text) {
  // The parser's result becomes the setter's result, so refused text is reported as refused.
  // Limits are not checked here; they are attached to the registrar by the caller.
  return Entry(
      std::move(name), FlagType::kInt32, std::move(category), std::move(help),
      [&value](std::string_view text) { return ParseInt32Setting(text, value); },
      [&value] { return std::to_string(value); }, std::move(default_text));
}

FlagEntry DoubleEntry(std::string name, std::string category, double& value, std::string help,
                      std::string default_text) {
  return Entry(
      std::move(name), FlagType::kDouble, std::move(category), std::move(help),
      [&value](std::string_view text) { return ParseDoubleSetting(text, value); },
      [&value] { return PrintDoubleSetting(value); }, std::move(default_text));
}

FlagEntry StringEntry(std::string name, std::string category, std::string& value, std::string help,
                      std::string default_text) {
  return Entry(
      std::move(name), FlagType::kString, std::move(category), std::move(help),
      [&value](std::string_view text) {
        // Takes whatever text it gets; the permitted names are attached to the registrar with
        // allowed().
        value.assign(text);
        return true;
      },
      [&value] { return value; }, std::move(default_text));
}

FlagRegistrar Graphics(FlagEntry entry) {
  return FlagRegistrar(std::move(entry)).lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);
}
// The bounds are doubles for integer settings too, because both kinds share this overload.
FlagRegistrar Graphics(FlagEntry entry, double minimum, double maximum) {
  return FlagRegistrar(std::move(entry)).range(minimum, maximum).lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);
}

// Registered at program start, in this order; removed at exit in reverse.
FlagRegistrar max_frame_latency_registrar = Graphics(
    IntEntry("max_frame_latency", kGraphics, FLAGS_max_frame_latency_storage_(),
             "Frames the native renderer may queue ahead of the display (1 = lowest latency)", "1"),
    1, 3);
FlagRegistrar triple_buffering_registrar =
    Graphics(BoolEntry("triple_buffering", kGraphics, FLAGS_triple_buffering_storage_(),
                       "Three swapchain buffers in the native renderer instead of two", "false"));
// The default text is made by the same function as the getter's text, so the two spell 0.5 alike.
FlagRegistrar brightness_registrar =
    Graphics(DoubleEntry("brightness", kGraphics, FLAGS_brightness_storage_(),
                         "Brightness of the native renderer's output (0.5 = the game's own)", PrintDoubleSetting(0.5)),
             0, 1);
// The range admits counts such as 3 or 6; DescribeSettings rounds them down to 0, 2, 4 or 8.
FlagRegistrar msaa_samples_registrar = Graphics(
    IntEntry("msaa_samples", kGraphics, FLAGS_msaa_samples_storage_(),
             "MSAA samples of the game's multisampled targets in the native renderer: 0 (the game's), 2, 4 or 8, "
             "limited to the device",
             "0"),
    0, 8);
FlagRegistrar transparency_antialiasing_registrar = Graphics(
    BoolEntry("transparency_antialiasing", kGraphics, FLAGS_transparency_antialiasing_storage_(),
              "Alpha to coverage instead of the alpha test in the native renderer's multisampled targets", "false"));
FlagRegistrar frame_rate_registrar = Graphics(
    IntEntry("frame_rate", kGraphics, FLAGS_frame_rate_storage_(),
             "Frame rate of the native renderer: 30 keeps the game's; 60 to 240 interpolate the frames between the "
             "game's logic steps",
             "30"),
    30, 240);
// 0 hands the choice to the resolution scale options. The range also admits fractions below 1,
// which DescribeSettings raises to 1.
FlagRegistrar internal_resolution_scale_registrar = Graphics(
    DoubleEntry("internal_resolution_scale", kGraphics, FLAGS_internal_resolution_scale_storage_(),
                "Internal resolution scale of the native renderer, 1 to 4 with fractions (0 = resolution_scale)",
                PrintDoubleSetting(0.0)),
    0, 4);
// Built without the Graphics helper because it needs a list of permitted names instead of a
// numeric range.
FlagRegistrar native_backend_registrar =
    FlagRegistrar(StringEntry("native_backend", kGraphics, FLAGS_native_backend_storage_(),
                              "Native renderer graphics API", "d3d12"))
        .allowed({"d3d12", "vulkan"})
        .lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);

// The options of the graphics plug-in the native renderer replaces.
struct PluginOptions {
  // Held while RegisterPluginOptions checks and fills the registrars, so that two callers cannot
  // both register.
  std::mutex mutex;
  bool vsync = true;
  std::int32_t anisotropic_override = -1;
  std::string swap_post_effect = "none";
  std::int32_t draw_resolution_scale_x = 1;
  std::int32_t draw_resolution_scale_y = 1;
  std::int32_t resolution_scale = 1;
  // Declared last and therefore destroyed first, while the values that the flags' functions refer
  // to still exist.
  std::vector<FlagRegistrar> registrars;
};

// One object that stays at a fixed address for the life of the process, which the references
// captured by the option functions depend on.
PluginOptions& Options() {
  static PluginOptions options;
  return options;
}

// A "GPU" option; its default text is its value at registration.
FlagEntry PluginOption(FlagEntry entry) {
  // Replaces the empty category and default text passed by the helpers below. The default is read
  // through the getter, so it follows the member's initializer: anisotropic_override yields "-1".
  entry.category = "GPU";
  entry.default_text = entry.get();
  return entry;
}
FlagRegistrar BoolOption(std::string name, bool& value, std::string help) {
  return FlagRegistrar(PluginOption(BoolEntry(std::move(name), "", value, std::move(help), "")))
      .lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);
}
FlagRegistrar IntOption(std::string name, std::int32_t& value, std::int32_t minimum, std::int32_t maximum,
                        std::string help) {
  return FlagRegistrar(PluginOption(IntEntry(std::move(name), "", value, std::move(help), "")))
      .range(minimum, maximum)
      .lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);
}
FlagRegistrar StringOption(std::string name, std::string& value, std::vector<std::string> allowed, std::string help) {
  return FlagRegistrar(PluginOption(StringEntry(std::move(name), "", value, std::move(help), "")))
      .allowed(std::move(allowed))
      .lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);
}

// Guards the text below, which is replaced by DescribeSettings and copied by
// LastSettingsDescription.
std::mutex& DescriptionMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& Description() {
  static std::string description;
  return description;
}

std::string Lower(std::string text) {
  // The character goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Asked before a query, since a setting of the runtime may not be registered; the callers then use
// their own default.
bool Registered(std::string_view name) { return vantor::cvar::GetFlagInfo(name) != nullptr; }

// A setting of the runtime read as a double: finite and clamped, else the fallback.
float RuntimeNumber(const char* name, double minimum, double maximum, float fallback) {
  if (!Registered(name)) return fallback;
  const double value = vantor::cvar::Query<double>(name);
  // Has to come before the clamp, which would pass NaN through. An infinity takes the fallback too
  // instead of the nearest bound.
  if (!std::isfinite(value)) return fallback;
  return static_cast<float>(std::clamp(value, minimum, maximum));
}

// "missing" means that no such flag is registered, while "unknown" stands for a source value the
// switch does not list.
const char* SourceName(std::string_view name) {
  if (!Registered(name)) return "missing";
  switch (vantor::cvar::GetFlagSource(name)) {
    case vantor::cvar::Source::kDefault: return "default";
    case vantor::cvar::Source::kConfig: return "config";
    case vantor::cvar::Source::kEnvironment: return "environment";
    case vantor::cvar::Source::kCommandLine: return "command-line";
    case vantor::cvar::Source::kRuntime: return "runtime";
  }
  return "unknown";
}

// The names in the order in which they appear in the description's "sources" object. An
// unregistered one stays in the list and is reported as "missing".
constexpr const char* kDescribedSources[] = {
    "vsync", "anisotropic_override", "swap_post_effect", "resolution_scale", "draw_resolution_scale_x",
    "draw_resolution_scale_y", "max_frame_latency", "triple_buffering", "brightness", "internal_resolution_scale",
    "msaa_samples", "transparency_antialiasing", "frame_rate", "graphics_device", "native_backend",
    "d3d12_allow_variable_refresh_rate_and_tearing", "present_effect", "present_cas_additional_sharpness",
    "present_fsr_sharpness_reduction", "present_fsr_max_upsampling_passes"};

// Indexed by LiveSettings::present_effect, and the next array by swap_post_effect. Their order
// must match the numbers DescribeSettings assigns, or the description names the wrong effect.
constexpr const char* kPresentEffectNames[] = {"bilinear", "cas", "fsr"};
constexpr const char* kSwapPostEffectNames[] = {"none", "fxaa", "fxaa_extreme"};

// Tighter than the registered range of the scale options: a draw_resolution_scale_x of 8 is
// accepted as a setting but gives 4 in the snapshot.
std::int32_t ClampedScale(std::int32_t value) { return std::clamp(value, 1, 4); }

}  // namespace

void RegisterPluginOptions() {
  PluginOptions& o = Options();
  std::lock_guard lock(o.mutex);
  // Makes repeated calls harmless: the start-up initializer fills the list and a later call leaves
  // it alone.
  if (!o.registrars.empty()) return;
  o.registrars.push_back(BoolOption("vsync", o.vsync, "Enable vertical sync"));
  o.registrars.push_back(IntOption("anisotropic_override", o.anisotropic_override, -1, 5,
                                   "Forces anisotropic filtering for eligible textures.\n"
                                   " -1 = No override (the title's filter)\n"
                                   "  0 = Disable anisotropic filtering\n"
                                   "  1 to 5 = Force 1x, 2x, 4x, 8x, 16x anisotropic filtering"));
  o.registrars.push_back(StringOption("swap_post_effect", o.swap_post_effect, {"none", "fxaa", "fxaa_extreme"},
                                      "Swap post effect: none, fxaa, fxaa_extreme"));
  o.registrars.push_back(IntOption("draw_resolution_scale_x", o.draw_resolution_scale_x, 1, 8,
                                   "Draw resolution scale X (1 = no scaling)"));
  o.registrars.push_back(IntOption("draw_resolution_scale_y", o.draw_resolution_scale_y, 1, 8,
                                   "Draw resolution scale Y (1 = no scaling)"));
  o.registrars.push_back(IntOption("resolution_scale", o.resolution_scale, 1, 8,
                                   "Draw resolution scale for both X and Y axes (same as setting "
                                   "draw_resolution_scale_x and draw_resolution_scale_y)"));
}

// Brings each setting into its range, stores the snapshot, then writes the same values out as
// text. The limits are applied again here so that the snapshot keeps to them whatever the
// variables hold.
void DescribeSettings() {
  LogHeldSettingWarnings();
  PluginOptions& o = Options();
  LiveSettings s;
  s.vsync = o.vsync;
  s.anisotropic_override = std::clamp(o.anisotropic_override, -1, 5);
  const std::string post_effect = Lower(o.swap_post_effect);
  // Names other than the two FXAA variants count as none.
  s.swap_post_effect = post_effect == "fxaa_extreme" ? 2 : post_effect == "fxaa" ? 1 : 0;

  const bool scale_given = vantor::cvar::HasNonDefaultValue("resolution_scale");
  const double internal_scale = FLAGS_internal_resolution_scale_storage_();
  // A positive internal scale overrides the integer options and applies to both axes: 2.5 stays
  // 2.5, 0.5 becomes 1. Zero, a negative value, NaN or infinity leads to the per-axis options.
  if (std::isfinite(internal_scale) && internal_scale > 0.0) {
    s.resolution_scale_x = s.resolution_scale_y = static_cast<float>(std::clamp(internal_scale, 1.0, 4.0));
  } else {
    const auto axis = [&](const char* name, std::int32_t value) {
      // The shared scale fills in only for an axis that has no value of its own. With
      // resolution_scale 3, draw_resolution_scale_x 2 and Y at its default, the result is 2 by 3.
      if (scale_given && !vantor::cvar::HasNonDefaultValue(name)) value = o.resolution_scale;
      return static_cast<float>(ClampedScale(value));
    };
    s.resolution_scale_x = axis("draw_resolution_scale_x", o.draw_resolution_scale_x);
    s.resolution_scale_y = axis("draw_resolution_scale_y", o.draw_resolution_scale_y);
  }

  s.max_frame_latency = std::clamp(FLAGS_max_frame_latency_storage_(), 1, 3);
  s.triple_buffering = FLAGS_triple_buffering_storage_();
  const double brightness = FLAGS_brightness_storage_();
  // A brightness that is not finite falls back to 0.5, the setting's default, because a clamp
  // would let NaN through.
  s.brightness = std::isfinite(brightness) ? static_cast<float>(std::clamp(brightness, 0.0, 1.0)) : 0.5f;
  const std::int32_t samples = FLAGS_msaa_samples_storage_();
  // Rounds down to a supported count: 1 gives 0, 3 gives 2, 6 gives 4.
  s.msaa_samples = samples >= 8 ? 8 : samples >= 4 ? 4 : samples >= 2 ? 2 : 0;
  s.transparency_antialiasing = FLAGS_transparency_antialiasing_storage_();
  s.frame_rate = std::clamp(FLAGS_frame_rate_storage_(), 30, 240);
  s.graphics_device = FLAGS_graphics_device_storage_();
  // When a Wine version is reported, Vulkan is chosen whatever native_backend says.
  s.backend = host::WineVersion() != nullptr ? "vulkan" : FLAGS_native_backend_storage_();
  // Tearing counts as allowed when the runtime does not register this setting.
  s.allow_tearing = Registered("d3d12_allow_variable_refresh_rate_and_tearing")
                        ? vantor::cvar::Query<bool>("d3d12_allow_variable_refresh_rate_and_tearing")
                        : true;
  // Kept next to the number derived from it, so that the description can show an unrecognized name
  // while present_effect falls back to 0, bilinear.
  const std::string effect_requested =
      Registered("present_effect") ? Lower(vantor::cvar::Query<std::string>("present_effect")) : "bilinear";
  s.present_effect = effect_requested == "cas" ? 1 : effect_requested == "fsr" ? 2 : 0;
  s.cas_additional_sharpness = RuntimeNumber("present_cas_additional_sharpness", 0.0, 1.0, 0.0f);
  s.fsr_sharpness_reduction = RuntimeNumber("present_fsr_sharpness_reduction", 0.0, 2.0, 0.2f);
  s.fsr_max_passes = 4;
  if (Registered("present_fsr_max_upsampling_passes")) {
    const double passes = vantor::cvar::Query<double>("present_fsr_max_upsampling_passes");
    // The bounds are checked on the double, since converting an out-of-range value to an integer
    // is undefined. 0 becomes 1 and 2.7 becomes 2, while values above 4 or not finite leave the 4
    // set above.
    if (std::isfinite(passes) && passes <= 4.0) s.fsr_max_passes = static_cast<std::int32_t>(std::max(passes, 1.0));
  }
  StoreSettingsSnapshot(s);

  std::string sources;
  for (const char* name : kDescribedSources) {
    if (!sources.empty()) sources += ',';
    // Names and sources are fixed plain words, so they go in without QuoteJson, unlike the free
    // text of the requested effect and the device.
    sources += fmt::format(R"("{}":"{}")", name, SourceName(name));
  }
  // Produces a list of JSON members without the enclosing braces, so whoever uses it must supply
  // them. The tripled braces near the end print one literal pair around the sources.
  std::string description = fmt::format(
      R"("vsync":{},"allow_tearing":{},"anisotropic_override":{},"present_effect":"{}",)"
      R"("present_effect_requested":{},"cas_additional_sharpness":{},"fsr_sharpness_reduction":{},)"
      R"("swap_post_effect":"{}","resolution_scale":[{},{}],"max_frame_latency":{},"triple_buffering":{},)"
      R"("brightness":{},"fsr_max_passes":{},"msaa_samples":{},"transparency_antialiasing":{},"frame_rate":{},)"
      R"("graphics_device":{},"sources":{{{}}})",
      s.vsync, s.allow_tearing, s.anisotropic_override, kPresentEffectNames[s.present_effect],
      QuoteJson(effect_requested), s.cas_additional_sharpness, s.fsr_sharpness_reduction,
      kSwapPostEffectNames[s.swap_post_effect], s.resolution_scale_x, s.resolution_scale_y, s.max_frame_latency,
      s.triple_buffering, s.brightness, s.fsr_max_passes, s.msaa_samples, s.transparency_antialiasing, s.frame_rate,
      QuoteJson(s.graphics_device), sources);
  // Taken only after the formatting, so a reader waits no longer than the move takes.
  std::lock_guard lock(DescriptionMutex());
  Description() = std::move(description);
}

// Returns a copy made under the lock, which a later DescribeSettings cannot change. It is empty
// until DescribeSettings has run once.
std::string LastSettingsDescription() {
  std::lock_guard lock(DescriptionMutex());
  return Description();
}

}  // namespace gpu

namespace gpu {
namespace {

// quenmark.toml and the command line are read at program start, long before the
// renderer is configured; the "GPU" options exist from then on, like the
// renderer's own settings, so that both set them. The renderer host's call
// then finds them registered.
[[maybe_unused]] const bool plugin_options_at_start = (RegisterPluginOptions(), true);

}  // namespace
}  // namespace gpu
