// The markup vocabulary of the controls screen: buttons, sidebar entries,
// headings, number rows and binding rows as RML text.
#include <algorithm>

#include <fmt/format.h>

#include "controls/key_text.h"
#include "menu/controls/controls.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {
constexpr const char* kDash = "\xE2\x80\x94";   // —
constexpr const char* kMinus = "\xE2\x88\x92";  // −
constexpr TextId kFirstDirectionText = 187;

// A reverse search that starts at position 0 can match only there, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

std::string EscapeRml(const std::string& text) { return Rml::StringUtilities::EncodeRml(text); }

// Writes the attributes that ProcessEvent later reads back. Only the label is escaped; id, command
// and cls go in raw between single quotes, so callers must pass text without quotes or markup. A
// width below 1 leaves the style out.
std::string ButtonMarkup(const std::string& id, const std::string& label, const std::string& command, int32_t index,
                         int32_t slot, bool disabled, const std::string& cls, int32_t width) {
  std::string out = fmt::format("<button id='{}' command='{}' index='{}' slot='{}' class='{}", id, command, index,
                                slot, cls);
  // Disabled is written twice: as a class for styling, and as the attribute that event handling
  // and focus search test.
  if (disabled) out += " disabled";
  out += "'";
  if (disabled) out += " disabled='disabled'";
  if (width >= 1) out += fmt::format(" style='width:{}dp'", width);
  out += '>';
  out += EscapeRml(label);
  out += "</button>";
  return out;
}

std::string CategoryButton(const std::string& id, const std::string& label, int32_t index, bool selected,
                           bool disabled, const std::string& marker) {
  std::string out =
      ButtonMarkup(id, label, "page", index, 0, disabled, selected ? "category selected" : "category", 0);
  // An explicit marker wins over the selected and unselected glyphs.
  const std::string glyph = !marker.empty() ? marker : selected ? "\xE2\x80\xA2" : "\xE2\x80\xBA";
  // Places the marker inside the button by counting back the length of the closing tag, so
  // ButtonMarkup must end with exactly that tag.
  out.insert(out.size() - std::string_view("</button>").size(),
             "<span class='category-marker'>" + EscapeRml(glyph) + "</span>");
  return out;
}

std::string HeadingMarkup(const std::string& title, const std::string& text) {
  return "<h2>" + EscapeRml(title) + "</h2><p>" + EscapeRml(text) + "</p>";
}

// The order of the tests matters: 8 and 9 have their own texts and must be caught before the range
// up to 11. From 12 on, the remainder by 4 picks one of four direction texts, so 12 and 20 both
// give text 187, and 23 gives 190.
std::string CommandLabel(uint64_t binding) {
  if (binding <= 3) return std::string(TextForKey("c-button")) + " " + controls::PadInputName(binding);
  if (binding == 8) return TextForKey("c-left-click");
  if (binding == 9) return TextForKey("c-right-click");
  if (binding <= 11) return controls::PadInputName(binding);
  return TextFor(kFirstDirectionText + static_cast<TextId>(binding % 4));
}

// Names a pad input as short text. Axes come first, then the D-pad codes, then the named buttons;
// what is left appears as its number.
std::string PadSourceLabel(const controls::PadSource& source) {
  // Bindings 20 to 23 are borrowed only for their direction words, which keeps the D-pad names in
  // the menu language.
  auto dpad = [](int32_t code) -> std::string {
    switch (code) {
      case 1: return "D-pad " + CommandLabel(20);
      case 2: return "D-pad " + CommandLabel(21);
      case 4: return "D-pad " + CommandLabel(22);
      case 8: return "D-pad " + CommandLabel(23);
      default: return {};
    }
  };
  if (source.kind == controls::kPadNone) return kDash;
  if (source.kind == controls::kPadAxis) {
    static constexpr const char* kAxes[] = {"LX", "LY", "RX", "RY"};
    const int32_t code = std::max(source.code, 0);
    // Codes from 4 up are triggers and must leave before the four-entry table is indexed. Code 1
    // with a negative sign gives "LY" and a minus sign.
    if (code >= 4) return code == 4 ? "LT" : "RT";
    return std::string(kAxes[code]) + (source.sign >= 0 ? "+" : kMinus);
  }
  if (std::string label = dpad(source.code); !label.empty()) return label;
  if (source.kind == controls::kPadButton && source.sign == 1) {
    struct Named {
      int32_t code;
      const char* name;
    };
    static constexpr Named kButtons[] = {{16, "Start"}, {32, "Back"},   {64, "L3"},    {128, "R3"},   {256, "LB"},
                                         {512, "RB"},   {4096, "A"},    {8192, "B"},   {16384, "X"},  {32768, "Y"}};
    for (const Named& button : kButtons) {
      if (button.code == source.code) return button.name;
    }
  }
  // Reached by unknown codes and by buttons whose sign is not 1.
  return std::to_string(source.code);
}

// Builds a minus button, the value and a plus button, with ids made from the key so that Adjust
// can recover it. With scale 100, a value of 0.35 reads "35%". Without a device both buttons are
// disabled.
std::string Controls::NumberRow(const std::string& key, const std::string& label, double value,
                                double scale) const {
  const controls::Device* device = SelectedDevice();
  bool disabled = device == nullptr;
  if (device) {
    if (key.size() >= 9 && StartsWith(key, "deadzone-")) {
      const auto& axes = device->has_axis;
      switch (key.back()) {
        // A stick row stays enabled if the device has either of its two axes; a trigger row needs
        // its single axis.
        case '0': disabled = !(axes[0] || axes[1]); break;
        case '1': disabled = !(axes[2] || axes[3]); break;
        case '2': disabled = !axes[4]; break;
        case '3': disabled = !axes[5]; break;
        default: break;
      }
      if (device->keyboard) disabled = true;
    } else if (key.size() >= 7 && StartsWith(key, "rumble-")) {
      disabled = !device->rumble || !controls::DeviceMonitor::Get().TestDevice().empty();
    }
  }
  // The index of -1 or 1 is the step that a click passes to Adjust.
  const std::string minus = ButtonMarkup("minus-" + key, kMinus, "adjust", -1, 0, disabled, "step", 0);
  const std::string plus = ButtonMarkup("plus-" + key, "+", "adjust", 1, 0, disabled, "step", 0);
  return "<div class='number-row'><span>" + EscapeRml(label) + "</span><div class='number-control'>" + minus +
         "<span id='number-" + key + "'>" + fmt::format("{:.0f}%", value * scale) + "</span>" + plus +
         "</div></div>";
}

std::string Controls::MappingRows(const std::vector<uint64_t>& bindings) const {
  const controls::Player& p = config_.players[player_];
  const controls::Device* device = SelectedDevice();
  // Without a connected device, the stored device name decides between key and pad columns, so the
  // bindings can still be read while their buttons are disabled.
  const bool keys = device ? device->keyboard : p.device == "keyboard";
  const bool disabled = device == nullptr;
  std::string out = "<div class='mapping-head'><span>" + EscapeRml(TextForKey("c-game-command")) + "</span><span>" +
                    EscapeRml(TextForKey(keys ? "c-key-source" : "c-pad-source")) + "</span></div>";
  for (uint64_t i : bindings) {
    // Skips numbers that would index past the player's key and pad arrays.
    if (i >= controls::kBindingCount) continue;
    out += "<div class='binding-row'><span class='binding-label'>" + EscapeRml(CommandLabel(i)) +
           "</span><div class='bindings'>";
    if (keys) {
      std::vector<std::string> names = controls::SplitKeys(p.keys[i]);
      // A single key gets an empty second cell, shown as a dash, so that a second key can be
      // bound.
      if (names.size() == 1) names.emplace_back();
      for (size_t s = 0; s < names.size(); ++s) {
        const int32_t length = static_cast<int32_t>(names[s].size());
        // Estimates the width from the byte length of the name. Five letters give 58dp on the
        // sticks page and 64dp elsewhere; three letters give 42dp there, but are raised to the
        // minimum of 60dp elsewhere.
        const int32_t width = page_ == kPageSticks ? std::clamp(8 * length + 18, 40, 160)
                                                   : std::clamp(8 * length + 24, 60, 280);
        // ShowCaptureState finds the cell through this id pattern, so both must change together.
        out += ButtonMarkup(fmt::format("bind-{}-{}", i, s), names[s].empty() ? kDash : names[s], "bind",
                            static_cast<int32_t>(i), static_cast<int32_t>(s), disabled, "binding", width);
      }
    } else {
      // A pad binding has one source, so its slot is 0.
      out += ButtonMarkup(fmt::format("bind-{}-0", i), PadSourceLabel(p.pad[i]), "bind", static_cast<int32_t>(i), 0,
                          disabled, "binding", 0);
    }
    out += "</div></div>";
  }
  return out;
}

}  // namespace quenmark::menu
