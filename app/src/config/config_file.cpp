/*
 * Turns the settings file into a GameConfig record and back. A load parses the file, passes each
 * key through a TableReader and the Convert overload for its field's type, and works on a copy
 * that replaces the caller's record only at the end. Refused values are named in one list that
 * nested readers share. A save goes the other way: it lays the record's keys over the table
 * already in the file, checks the resulting text and swaps it in through a temporary file. The
 * controls depend on the older flat keys, so those must be read first.
 */
#include "config/config_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include <toml++/toml.h>
#include <utf8.h>

#include "config/toml_error.h"
#include "controls/key_text.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace {

namespace controls = quenmark::controls;

constexpr std::string_view kTemporarySuffix = ".write.tmp";
// Entry i is appended to the key list of binding kFirstMouseBinding + i, so the order here must
// match the order of the four bindings that start there.
constexpr std::array<const char*, 4> kMouseDirections = {"MouseUp", "MouseDown", "MouseLeft", "MouseRight"};
constexpr size_t kFirstMouseBinding = controls::kBindRightStickUp;

// Whether the file exists; an inquiry failure other than "not there" is the
// caller's problem and is thrown as the standard error of "exists".
bool FileExists(const std::filesystem::path& path) {
  // For a file that is simply not there, this overload returns false and leaves the error clear,
  // so the throw below is left for cases such as a folder that may not be searched.
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) throw std::filesystem::filesystem_error("exists", path, error);
  return exists;
}

// The parsed file, or nothing when it cannot be opened or is not valid TOML.
std::optional<toml::table> ParseFile(const std::filesystem::path& path) {
  // A FIFO or a device in place of the file is refused, never waited on.
  std::string content;
  namespace platform = quenmark::platform;
  // Any status but Read ends here, so a file over the size limit is treated like one that cannot
  // be opened.
  if (platform::ReadBoundedFile(path, platform::kMaxSettingsFileBytes, content, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    return std::nullopt;
  }
  try {
    return toml::parse(content, path.string());
  } catch (const toml::parse_error&) {
    // A syntax error gives the same empty result as an unreadable file; callers cannot tell the
    // two apart, and the parser's message is dropped.
    return std::nullopt;
  }
}

// Checked conversions of a node to a field's type; nothing when the value
// cannot be represented. Written out rather than taken from the library
// because its float-to-integer path converts out-of-range values unchecked.
std::optional<std::string> Convert(const toml::node& node, std::string*) {
  // Nothing is turned into text: a key such as log_level = 3 is refused, not read as "3".
  if (const auto* text = node.as_string()) return text->get();
  return std::nullopt;
}

// Whole numbers count as flags, 0 for false and any other value, negative ones included, for true.
// A real number or a text is refused, so vsync = 1 works and vsync = 1.0 does not.
std::optional<bool> Convert(const toml::node& node, bool*) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  if (const auto* number = node.as_integer()) return number->get() != 0;
  return std::nullopt;
}

// Accepts whole numbers, reals without a fraction, and flags. For int32_t, 60 and 60.0 both give
// 60, while 60.5 and 3000000000 are refused; uint32_t takes 3000000000 but refuses -1. T may have
// at most 32 bits: the limits of a wider type might not fit the int64_t constants or be exact as
// doubles.
template <typename T>
std::optional<T> ConvertInteger(const toml::node& node) {
  constexpr int64_t kMin = std::numeric_limits<T>::min();
  constexpr int64_t kMax = std::numeric_limits<T>::max();
  if (const auto* number = node.as_integer()) {
    int64_t value = number->get();
    if (value < kMin || value > kMax) return std::nullopt;
    return static_cast<T>(value);
  }
  // The range must be tested before the cast, because casting a double that the target type cannot
  // hold is undefined behaviour.
  if (const auto* real = node.as_floating_point()) {
    double value = real->get();
    // Both bounds of a 32-bit type are exact doubles, so the range test is exact.
    if (!std::isfinite(value) || std::trunc(value) != value || value < static_cast<double>(kMin) ||
        value > static_cast<double>(kMax)) {
      return std::nullopt;
    }
    return static_cast<T>(value);
  }
  if (const auto* flag = node.as_boolean()) return static_cast<T>(flag->get() ? 1 : 0);
  return std::nullopt;
}

// TableReader::Get finds these by the exact field type, so a field of a new type needs a Convert
// overload of its own.
std::optional<int32_t> Convert(const toml::node& node, int32_t*) { return ConvertInteger<int32_t>(node); }
std::optional<uint32_t> Convert(const toml::node& node, uint32_t*) { return ConvertInteger<uint32_t>(node); }

// Reals pass unchanged, including the nan and inf that TOML allows, so range checks are left to
// whoever uses the value. A whole number is taken only within 2^53 either way, since beyond that a
// double cannot hold every integer: 9007199254740993 would silently become 9007199254740992.
std::optional<double> Convert(const toml::node& node, double*) {
  constexpr int64_t kLargestWhole = int64_t{1} << 53;
  if (const auto* real = node.as_floating_point()) return real->get();
  if (const auto* number = node.as_integer()) {
    int64_t value = number->get();
    if (value < -kLargestWhole || value > kLargestWhole) return std::nullopt;
    return static_cast<double>(value);
  }
  return std::nullopt;
}

// Reads keys of one table into fields, naming refused values.
class TableReader {
 public:
  // The reader keeps a reference to the table and a plain pointer to the list, so both must
  // outlive it and any child made from it. The list may be null when the caller does not want the
  // names.
  TableReader(const toml::table& table, std::string scope, std::vector<std::string>* refused)
      : table_(table), scope_(std::move(scope)), refused_(refused) {}

  // The converted value of `key`; nothing when it is missing or refused.
  template <typename T>
  std::optional<T> Get(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    // The null pointer is never read; its type alone selects the Convert overload.
    std::optional<T> value = Convert(*node, static_cast<T*>(nullptr));
    // Only a key that is present with an unusable value is named; a missing key is normal and goes
    // unreported.
    if (!value) Refuse(key);
    return value;
  }

  // Replaces `field` when the key holds a value of its type.
  template <typename T>
  void Read(std::string_view key, T& field) const {
    // A missing or refused key leaves the field as it was, so whatever the caller put there
    // beforehand acts as the default.
    if (std::optional<T> value = Get<T>(key)) field = std::move(*value);
  }

  // The sub-table `key`, or null when it is missing or not a table.
  const toml::table* Table(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return nullptr;
    if (const toml::table* table = node->as_table()) return table;
    Refuse(key);
    return nullptr;
  }

  // Builds up the dotted path used in refusals: from the top, "controls" and then "player1" give
  // the scope "controls.player1.", so a bad sensitivity there is reported as
  // "controls.player1.sensitivity".
  TableReader Child(const toml::table& table, std::string_view key) const {
    return TableReader(table, Name(key) + ".", refused_);
  }

 private:
  std::string Name(std::string_view key) const { return scope_ + std::string(key); }
  void Refuse(std::string_view key) const {
    if (refused_ != nullptr) refused_->push_back(Name(key));
  }

  const toml::table& table_;
  std::string scope_;
  std::vector<std::string>* refused_;
};

// Indexes count from 0 and the file's tables from 1: index 0 is "player1". Reading and writing
// both take the name from here.
std::string PlayerKey(size_t index) { return "player" + std::to_string(index + 1); }

// Two kinds of fallback are at work. The fields set with value_or return to a fixed default when
// their key is missing or refused, so a player1 table without "mouse" yields true whatever
// mnk_mouse says. The bindings, sticks and triggers instead keep what the player already had.
void ReadPlayer(const TableReader& reader, controls::Player& player) {
  player.device = reader.Get<std::string>("device").value_or("");
  player.device_name = reader.Get<std::string>("device_name").value_or("");
  player.mouse = reader.Get<bool>("mouse").value_or(true);
  player.deadzones = reader.Get<bool>("deadzones").value_or(true);
  player.sensitivity = reader.Get<double>("sensitivity").value_or(1.0);
  const toml::table* pad = reader.Table("pad");
  const toml::table* keys = reader.Table("keys");
  // A TableReader cannot exist without a table to refer to, so each is created only when its
  // sub-table is there; without it the player's bindings stay as they were.
  std::optional<TableReader> pad_reader, keys_reader;
  if (pad != nullptr) pad_reader.emplace(reader.Child(*pad, "pad"));
  if (keys != nullptr) keys_reader.emplace(reader.Child(*keys, "keys"));
  for (size_t i = 0; i < controls::kBindingCount; ++i) {
    std::string name = controls::KeyBindingName(i);
    if (pad_reader) {
      if (std::optional<std::string> text = pad_reader->Get<std::string>(name)) {
        // The parsed source is stored without a check here; LoadGameConfig puts the finished
        // controls through controls::Refusal.
        player.pad[i] = controls::ParsePadSource(*text);
      }
    }
    if (keys_reader) keys_reader->Read(name, player.keys[i]);
  }
  reader.Read("left_stick", player.left_stick);
  reader.Read("right_stick", player.right_stick);
  reader.Read("left_trigger", player.left_trigger);
  reader.Read("right_trigger", player.right_trigger);
  player.rumble_low = reader.Get<double>("rumble_low").value_or(1.0);
  player.rumble_high = reader.Get<double>("rumble_high").value_or(1.0);
}

// The controls as the file gives them: the default configuration with player 1
// on the legacy keyboard-and-mouse keys, then whatever the controls table says.
controls::Config ReadControls(const TableReader& top, const GameConfig& working) {
  controls::Config result;
  controls::Player& first = result.players[0];
  // Taken from the flat keys, which LoadGameConfig must therefore have read into the working
  // record before it calls this.
  first.keys = working.keybinds;
  first.mouse = working.mnk_mouse;
  // std::clamp keeps a NaN as it is, which the validation then refuses.
  first.sensitivity = std::isnan(working.mnk_sensitivity) ? working.mnk_sensitivity
                                                          : std::clamp(working.mnk_sensitivity, 0.01, 10.0);
  // With the mouse on, a legacy list "I" for the first of these bindings becomes "I,MouseUp" in
  // player 1's copy; the flat keybinds stay without it. A keys table in the file replaces the
  // whole list, so a direction saved there is not added a second time.
  if (working.mnk_mouse) {
    for (size_t i = 0; i < kMouseDirections.size(); ++i) {
      first.keys[kFirstMouseBinding + i] += std::string(",") + kMouseDirections[i];
    }
  }

  const toml::table* table = top.Table("controls");
  if (table == nullptr) return result;
  TableReader reader = top.Child(*table, "controls");
  // A controls table without a usable version counts as version 1. Without any controls table, the
  // function has already returned with the version of a default Config.
  result.version = reader.Get<int32_t>("version").value_or(1);
  for (size_t n = 0; n < controls::kPlayerCount; ++n) {
    std::string key = PlayerKey(n);
    if (const toml::table* player = reader.Table(key)) ReadPlayer(reader.Child(*player, key), result.players[n]);
  }
  return result;
}

// True for an unlock_fps value that asks for the unlocked frame rate.
bool UnlockFps(const toml::table& table) {
  // Reads the raw table, not a TableReader, so a value of another type simply counts as false and
  // is not listed as refused.
  const toml::node* node = table.get("unlock_fps");
  if (node == nullptr) return false;
  if (const auto* flag = node->as_boolean()) return flag->get();
  if (const auto* number = node->as_integer()) return number->get() != 0;
  return false;
}

// Whether the file's controls come from a newer program (version 2 or more),
// which a save must never overwrite.
bool HasNewerControls(const toml::table& table) {
  const toml::table* controls_table = table["controls"].as_table();
  if (controls_table == nullptr) return false;
  const toml::node* version = controls_table->get("version");
  if (version == nullptr || version->is_boolean()) return false;
  // The checked conversion also takes a whole real, so version = 2.0 counts as newer, while a text
  // does not.
  std::optional<int32_t> number = ConvertInteger<int32_t>(*version);
  return number && *number >= 2;
}

// The table `key` of `parent`, replacing any value there that is not a table.
toml::table& EnsureTable(toml::table& parent, std::string_view key) {
  // An existing table is returned as it is, so keys in it that the program does not write survive
  // a save. The reference points into the parent and lasts only until that key is erased or
  // replaced.
  if (toml::table* existing = parent[key].as_table()) return *existing;
  return *parent.insert_or_assign(key, toml::table{}).first->second.as_table();
}

void WritePlayer(toml::table& table, const controls::Player& player) {
  table.insert_or_assign("device", player.device);
  table.insert_or_assign("device_name", player.device_name);
  table.insert_or_assign("mouse", player.mouse);
  table.insert_or_assign("deadzones", player.deadzones);
  table.insert_or_assign("sensitivity", player.sensitivity);
  table.insert_or_assign("left_stick", player.left_stick);
  table.insert_or_assign("right_stick", player.right_stick);
  table.insert_or_assign("left_trigger", player.left_trigger);
  table.insert_or_assign("right_trigger", player.right_trigger);
  table.insert_or_assign("rumble_low", player.rumble_low);
  table.insert_or_assign("rumble_high", player.rumble_high);
  toml::table& pad = EnsureTable(table, "pad");
  toml::table& keys = EnsureTable(table, "keys");
  for (size_t i = 0; i < controls::kBindingCount; ++i) {
    std::string name = controls::KeyBindingName(i);
    // Stored as text, the form that ReadPlayer hands to ParsePadSource on the next load.
    pad.insert_or_assign(name, controls::FormatPadSource(player.pad[i]));
    keys.insert_or_assign(name, player.keys[i]);
  }
}

void WriteControls(toml::table& table, const controls::Config& config) {
  toml::table& section = EnsureTable(table, "controls");
  section.insert_or_assign("version", int64_t{config.version});
  for (size_t n = 0; n < controls::kPlayerCount; ++n) WritePlayer(EnsureTable(section, PlayerKey(n)), config.players[n]);
}

// Sets the program's own keys and leaves the other keys of the table alone, which is how foreign
// keys survive a save. A new setting needs a line here, one in LoadGameConfig and an entry in
// operator==.
void WriteOwnedKeys(toml::table& t, const GameConfig& c) {
  // TOML integers are 64-bit signed, so the 32-bit fields are widened first; every uint32_t value
  // fits.
  auto integer = [](auto value) { return static_cast<int64_t>(value); };
  t.insert_or_assign("gpu_plugin", c.gpu_plugin);
  t.insert_or_assign("graphics_device", c.graphics_device);
  // A load has already turned this old key into a frame_rate, which is written below, so keeping
  // it would leave two keys for one setting.
  t.erase("unlock_fps");
  t.insert_or_assign("renderer", "native");
  t.insert_or_assign("native_backend", c.native_backend);
  t.insert_or_assign("msaa_samples", integer(c.msaa_samples));
  t.insert_or_assign("transparency_antialiasing", c.transparency_antialiasing);
  t.insert_or_assign("frame_rate", integer(c.frame_rate));
  t.insert_or_assign("brightness", c.brightness);
  t.insert_or_assign("internal_resolution_scale", c.internal_resolution_scale);
  t.insert_or_assign("max_frame_latency", integer(c.max_frame_latency));
  t.insert_or_assign("triple_buffering", c.triple_buffering);
  t.insert_or_assign("d3d12_readback_resolve", c.d3d12_readback_resolve);
  t.insert_or_assign("skip_intro_videos", c.skip_intro_videos);
  t.insert_or_assign("user_language", integer(c.user_language));
  t.insert_or_assign("translation_mod", c.translation_mod);
  t.insert_or_assign("log_verbose", c.log_verbose);
  t.insert_or_assign("log_level", c.log_level);
  t.insert_or_assign("protect_zero", c.protect_zero);
  t.insert_or_assign("input_backend", c.input_backend);
  t.insert_or_assign("mnk_mode", c.mnk_mode);
  t.insert_or_assign("mnk_mouse", c.mnk_mouse);
  t.insert_or_assign("mnk_sensitivity", c.mnk_sensitivity);
  // These flat lists are written beside the controls table, but on a load the table's player 1
  // keys win. Changing only keybinds in a record whose controls have a version other than 0
  // therefore does not change player 1 after a save and a load.
  for (size_t i = 0; i < controls::kBindingCount; ++i) t.insert_or_assign(controls::KeyBindingName(i), c.keybinds[i]);
  // A version-0 record has no controls of its own yet; the file's stay as they are.
  if (c.controls.version != 0) WriteControls(t, c.controls);
  t.insert_or_assign("fullscreen", c.fullscreen);
  t.insert_or_assign("vsync", c.vsync);
  t.insert_or_assign("d3d12_host_vsync", c.d3d12_host_vsync);
  t.insert_or_assign("video_mode_refresh_rate", c.video_mode_refresh_rate);
  t.insert_or_assign("resolution_scale", integer(c.resolution_scale));
  t.insert_or_assign("draw_resolution_scale_x", integer(c.resolution_scale));
  t.insert_or_assign("draw_resolution_scale_y", integer(c.resolution_scale));
  t.insert_or_assign("d3d12_allow_variable_refresh_rate_and_tearing", c.d3d12_allow_variable_refresh_rate_and_tearing);
  t.insert_or_assign("anisotropic_override", integer(c.anisotropic_override));
  t.insert_or_assign("swap_post_effect", c.swap_post_effect);
  t.insert_or_assign("present_effect", c.present_effect);
  t.insert_or_assign("present_dither", c.present_dither);
  t.insert_or_assign("show_fps_overlay", c.show_fps_overlay);
  t.insert_or_assign("show_startup_menu", c.show_startup_menu);
  t.insert_or_assign("crash_reporting", c.crash_reporting);
  t.insert_or_assign("crash_reporting_asked", c.crash_reporting_asked);
  t.insert_or_assign("ultrawide_target_aspect", c.ultrawide_target_aspect);
  // An empty folder is stored as no key at all; a later load then keeps what the caller's record
  // holds, which is empty by default.
  if (c.custom_game_root.empty()) {
    t.erase("custom_game_root");
  } else {
    t.insert_or_assign("custom_game_root", c.custom_game_root);
  }
  t.insert_or_assign("launcher_language", c.launcher_language);
}

// Walks nested tables and arrays and checks keys as well as values, stopping at the first bad
// text. Numbers, flags and dates hold no text and pass.
bool AllTextUtf8(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (!utf8::is_valid(key.str().begin(), key.str().end()) || !AllTextUtf8(value)) return false;
    }
    return true;
  }
  if (const toml::array* array = node.as_array()) {
    for (const toml::node& element : *array) {
      if (!AllTextUtf8(element)) return false;
    }
    return true;
  }
  if (const toml::value<std::string>* text = node.as_string()) return utf8::is_valid(text->get().begin(), text->get().end());
  return true;
}

}  // namespace

// The tied list has to name every compared field by hand: one that is left out makes two records
// that differ only there compare equal. The controls are compared apart, by version and players.
bool operator==(const GameConfig& a, const GameConfig& b) {
  auto tied = [](const GameConfig& c) {
    return std::tie(c.gpu_plugin, c.renderer, c.native_backend, c.graphics_device, c.d3d12_readback_resolve,
                    c.skip_intro_videos, c.user_language, c.translation_mod, c.log_verbose, c.log_level,
                    c.protect_zero, c.input_backend, c.mnk_mode, c.mnk_mouse, c.mnk_sensitivity, c.keybinds,
                    c.fullscreen, c.vsync, c.d3d12_host_vsync, c.video_mode_refresh_rate, c.resolution_scale,
                    c.draw_resolution_scale_x, c.draw_resolution_scale_y,
                    c.d3d12_allow_variable_refresh_rate_and_tearing, c.anisotropic_override, c.msaa_samples,
                    c.transparency_antialiasing, c.frame_rate, c.brightness, c.internal_resolution_scale,
                    c.max_frame_latency, c.triple_buffering, c.swap_post_effect, c.present_effect,
                    c.present_dither, c.show_fps_overlay, c.show_startup_menu, c.crash_reporting,
                    c.crash_reporting_asked, c.ultrawide_target_aspect, c.custom_game_root, c.user_data_root,
                    c.launcher_language);
  };
  return a.controls.version == b.controls.version && a.controls.players == b.controls.players &&
         tied(a) == tied(b);
}

std::filesystem::path GameConfigTemporaryPath(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  // Appended to the whole name, not put in place of the extension: "quenmark.toml" gives
  // "quenmark.toml.write.tmp" in the same folder.
  temporary += kTemporarySuffix;
  return temporary;
}

// Returns false, with the record untouched, when the file is missing, unreadable, not valid TOML
// or holds refused controls; only the last fills in the refusal text. A single value of the wrong
// type does not fail the load, it only adds its key to refused_keys, which may hold names even
// when the result is false. A failed existence check throws.
bool LoadGameConfig(const std::filesystem::path& path, GameConfig& config, std::vector<std::string>* refused_keys,
                    std::string* refusal) {
  if (refused_keys != nullptr) refused_keys->clear();
  if (refusal != nullptr) refusal->clear();
  if (!FileExists(path)) return false;
  // Starting from the caller's record means that keys missing from the file keep the caller's
  // values, not the defaults of GameConfig.
  GameConfig working = config;
  std::optional<toml::table> table = ParseFile(path);
  if (!table) return false;
  TableReader top(*table, "", refused_keys);

  top.Read("gpu_plugin", working.gpu_plugin);
  top.Read("renderer", working.renderer);
  top.Read("graphics_device", working.graphics_device);
  top.Read("native_backend", working.native_backend);
  top.Read("d3d12_readback_resolve", working.d3d12_readback_resolve);
  top.Read("skip_intro_videos", working.skip_intro_videos);
  top.Read("user_language", working.user_language);
  top.Read("translation_mod", working.translation_mod);
  top.Read("log_verbose", working.log_verbose);
  top.Read("log_level", working.log_level);
  top.Read("protect_zero", working.protect_zero);
  top.Read("input_backend", working.input_backend);
  top.Read("mnk_mode", working.mnk_mode);
  top.Read("mnk_mouse", working.mnk_mouse);
  top.Read("mnk_sensitivity", working.mnk_sensitivity);
  for (size_t i = 0; i < controls::kBindingCount; ++i) top.Read(controls::KeyBindingName(i), working.keybinds[i]);
  // Whatever the file says is overruled; reading the key above still reports a value that is not a
  // text.
  working.renderer = "native";

  // Must follow the reads of mnk_mouse, mnk_sensitivity and the keybinds, since player 1 starts
  // from them.
  working.controls = ReadControls(top, working);
  if (std::string why = controls::Refusal(working.controls); !why.empty()) {
    if (refusal != nullptr) *refusal = std::move(why);
    return false;
  }

  top.Read("fullscreen", working.fullscreen);
  top.Read("vsync", working.vsync);
  top.Read("d3d12_host_vsync", working.d3d12_host_vsync);
  top.Read("video_mode_refresh_rate", working.video_mode_refresh_rate);
  // The file's two draw_resolution_scale keys are not read; this one key sets all three fields.
  if (std::optional<int32_t> scale = top.Get<int32_t>("resolution_scale")) {
    working.resolution_scale = working.draw_resolution_scale_x = working.draw_resolution_scale_y = *scale;
  }
  top.Read("d3d12_allow_variable_refresh_rate_and_tearing", working.d3d12_allow_variable_refresh_rate_and_tearing);
  top.Read("anisotropic_override", working.anisotropic_override);
  top.Read("msaa_samples", working.msaa_samples);
  top.Read("transparency_antialiasing", working.transparency_antialiasing);
  // A usable frame_rate wins over the old key. With frame_rate missing or refused, unlock_fps =
  // true gives 60, and anything else leaves the rate as the caller had it.
  if (std::optional<int32_t> rate = top.Get<int32_t>("frame_rate")) {
    working.frame_rate = *rate;
  } else if (UnlockFps(*table)) {
    working.frame_rate = 60;
  }
  top.Read("brightness", working.brightness);
  top.Read("internal_resolution_scale", working.internal_resolution_scale);
  top.Read("max_frame_latency", working.max_frame_latency);
  top.Read("triple_buffering", working.triple_buffering);
  top.Read("swap_post_effect", working.swap_post_effect);
  top.Read("present_effect", working.present_effect);
  top.Read("present_dither", working.present_dither);
  top.Read("show_fps_overlay", working.show_fps_overlay);
  top.Read("show_startup_menu", working.show_startup_menu);
  top.Read("crash_reporting", working.crash_reporting);
  top.Read("crash_reporting_asked", working.crash_reporting_asked);
  top.Read("ultrawide_target_aspect", working.ultrawide_target_aspect);
  top.Read("custom_game_root", working.custom_game_root);
  top.Read("user_data_root", working.user_data_root);
  top.Read("launcher_language", working.launcher_language);

  config = std::move(working);
  return true;
}

// Fills the table through the same function as a save, so the texts follow what a save would write
// for a default record. The empty custom_game_root has no entry because that function erases it,
// while other empty texts do appear.
std::map<std::string, std::string> GameConfigDefaultTexts() {
  toml::table table;
  WriteOwnedKeys(table, GameConfig{});
  std::map<std::string, std::string> texts;
  for (const auto& [key, node] : table) {
    std::string text;
    if (const auto* value = node.as_string()) {
      text = value->get();
    } else if (const auto* truth = node.as_boolean()) {
      text = truth->get() ? "true" : "false";
    } else if (const auto* integer = node.as_integer()) {
      text = std::to_string(integer->get());
    } else if (const auto* number = node.as_floating_point()) {
      char digits[32];
      // Without a format, to_chars writes the shortest digits that read back as the same double,
      // so 0.5 gives "0.5" and 60.0 gives "60"; 32 characters are enough for any double.
      const auto end = std::to_chars(digits, digits + sizeof digits, number->get()).ptr;
      text.assign(digits, end);
    } else {
      // Nested tables such as the controls have no single text and are skipped.
      continue;
    }
    texts.emplace(std::string(key.str()), std::move(text));
  }
  return texts;
}

// Returns false without replacing the file when the controls are invalid, the existing file does
// not parse or has newer controls, or the new text fails a check; a failed replacement also gives
// false. A failed existence check throws, as in a load.
bool SaveGameConfig(const std::filesystem::path& path, const GameConfig& config) {
  if (!controls::Validate(config.controls)) return false;
  toml::table table;
  if (FileExists(path)) {
    // The save builds on the file's own table so that keys unknown to the program are kept;
    // comments and layout are not, as the table is written out afresh. A file that does not parse
    // is left alone, since overwriting it would lose what a player wrote by hand.
    std::optional<toml::table> existing = ParseFile(path);
    if (!existing || HasNewerControls(*existing)) return false;
    table = std::move(*existing);
  }
  WriteOwnedKeys(table, config);
  // TOML holds only UTF-8: a text of the record that is not (a folder named
  // in bytes) would be written as other characters or as a file the reader
  // refuses, so the record is refused instead.
  if (!AllTextUtf8(table)) return false;

  std::ostringstream text;
  text << kGameConfigHeader << "\n\n" << table << "\n";
  // A text that does not read back is not written; the file stays as it is.
  if (!quenmark::config::ReadsBackAsToml(text.view(), path.string())) return false;
  std::filesystem::path temporary = GameConfigTemporaryPath(path);
  // The temporary is flushed to the disk before it replaces the file and the
  // folder after, so a power loss leaves the old file or the new one, never an
  // empty or cut one. What a failed save leaves at the temporary's name is
  // removed, never followed, by the next save.
  return static_cast<bool>(quenmark::platform::ReplaceFileContents(path, temporary, text.view(),
                                                                   quenmark::platform::Flush::ToDevice));
}
