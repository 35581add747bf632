// The row builders of the settings panel, the tab dispatch and the finishing
// pass that every tab's list goes through.
#include <algorithm>
#include <cstring>

#include "menu/settings/settings.h"

namespace quenmark::menu {
namespace {

// Settings the native renderer applies without a restart when it runs live.
constexpr const char* kLiveKeys[] = {"vsync",         "brightness",       "frame_rate",
                                     "msaa_samples",  "present_effect",   "resolution_scale",
                                     "swap_post_effect", "anisotropic_override", "transparency_antialiasing",
                                     "max_frame_latency", "triple_buffering", "skip_intro_videos"};

// Pairs a row key with the text that replaces the label its tab builder gave it. Rows applies it
// after the tab is built, so a label set by the builder for one of these keys does not reach the
// panel.
struct LabelReplacement {
  const char* key;
  const char* text_key;
};
constexpr LabelReplacement kLabelReplacements[] = {
    {"native_backend", "graphics-api"}, {"input_backend", "input-api"}, {"skip_intro_videos", "skip-videos"}};

// Hangs a section heading on the row that opens the section. If that row is absent from the tab,
// or its key is renamed in a builder but not here, the heading disappears with it. The tab number
// must match exactly: Rows(7) builds the Advanced rows but matches no entry written for tab 4.
struct SectionTitle {
  int tab;
  const char* key;
  const char* text_key;
};
constexpr SectionTitle kSectionTitles[] = {
    {1, "native_backend", "video"},          {1, "brightness", "display-section"},
    {3, "input_backend", "input-section"},   {3, "bind_game_menu", "menu-section"},
    {4, "show_startup_menu", "general-section"}, {4, "show_fps_overlay", "overlay-section"},
    {4, "max_frame_latency", "performance-section"}, {4, "crash_reporting", "diagnostics-section"}};

// Since key is a std::string, the comparison is by content and not by pointer.
bool Listed(const std::string& key, const auto& list) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* entry) { return key == entry; });
}

}  // namespace

std::string Settings::OnOffText(bool on) { return TextForKey(on ? "on" : "off"); }

std::string Settings::PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

void Settings::ChoiceRow(std::vector<PanelRow>& rows, const std::string& key, TextId label, TextId help,
                         std::vector<std::string> choices, int32_t index, bool changed, bool restart,
                         std::function<void(GameConfig&, int32_t)> apply) {
  const auto last = static_cast<int32_t>(choices.size()) - 1;
  // A stored index outside the list still gives a valid row: with three choices an index of 7
  // becomes 2 and -1 becomes 0. With no choices last is -1, and the inner max keeps the upper
  // bound at 0, because clamp needs its bounds in order.
  index = std::clamp(index, 0, std::max(last, 0));
  PanelRow row;
  row.key = key;
  row.label = TextFor(label);
  row.help = TextFor(help);
  // Read before choices is moved into the row below; an empty list leaves the value blank.
  if (!choices.empty()) row.value = choices[static_cast<size_t>(index)];
  row.changed = changed;
  row.restart = restart;
  row.choices = std::move(choices);
  row.index = index;
  // The row outlives this call, so the handler owns copies of key and apply but keeps a bare this:
  // the model must outlive its rows. The inner lambda borrows chosen and apply, and is valid just
  // for the duration of the Edit call.
  row.on_choice = [this, key, apply = std::move(apply)](int32_t chosen) {
    Edit(key, [&](GameConfig& candidate) { apply(candidate, chosen); });
  };
  rows.push_back(std::move(row));
}

void Settings::ToggleRow(std::vector<PanelRow>& rows, const std::string& key, TextId label, TextId help,
                         bool GameConfig::*member, bool restart, std::optional<bool> shown) {
  const bool current = config.*member;
  // Choice 0 is off and 1 is on, matching the order of the two texts. The changed mark compares
  // the saved value with the one in force at start, even when shown decides which choice is
  // displayed.
  ChoiceRow(rows, key, label, help, {TextForKey("off"), TextForKey("on")}, shown.value_or(current) ? 1 : 0,
            current != active.*member, restart,
            [member](GameConfig& candidate, int32_t chosen) { candidate.*member = chosen != 0; });
}

void Settings::DataModeRow(std::vector<PanelRow>& rows, const std::string& key, const std::string& label_key,
                           data::Mode mode, bool overridden) {
  PanelRow row;
  row.key = key;
  row.label = TextForKey(label_key);
  row.help = TextForKey(overridden ? "storage-override" : "storage-help");
  row.restart = true;
  // An overridden location, or a model without the callback, leaves the row without an action. The
  // callback is copied, so a later SetStorage takes effect in rows built after it.
  if (!overridden && on_data_mode) row.on_activate = [choose = on_data_mode, mode] { choose(mode); };
  rows.push_back(std::move(row));
}

std::vector<PanelRow> Settings::Rows(int tab_index) {
  std::vector<PanelRow> rows;
  switch (tab_index) {
    case 0: GameRows(rows); break;
    case 1: DisplayRows(rows); break;
    case 2: QualityRows(rows); break;
    case 3: ControlsRows(rows); break;
    default: AdvancedRows(rows); break;
  }
  // Both conditions are needed before a restart mark is lifted: the native renderer and a callback
  // that can take the change.
  const bool live = native_renderer && bool(live_submit);
  for (PanelRow& row : rows) {
    if (live && Listed(row.key, kLiveKeys)) row.restart = false;
    if (pending && row.key == pending_key) {
      row.value += " \u2026";
      row.help = TextForKey("applying-settings");
    }
    // The brightness row has a hundred and one values: stepping only.
    row.no_choice_list = row.key == "brightness";
    for (const LabelReplacement& replacement : kLabelReplacements) {
      if (row.key == replacement.key) row.label = TextForKey(replacement.text_key);
    }
    for (const SectionTitle& title : kSectionTitles) {
      if (title.tab == tab_index && row.key == title.key) row.section = TextForKey(title.text_key);
    }
  }
  return rows;
}

}  // namespace quenmark::menu
