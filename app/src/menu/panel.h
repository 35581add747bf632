// The tabbed panel: a list of settings-like rows under an optional strip of
// tabs, with a detail column for the focused row. It knows nothing of what the
// rows mean; every row callback runs deferred, at the start of the next frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <RmlUi/Core.h>

namespace quenmark::menu {

struct PanelRow {
  std::string key;
  std::string label;
  std::string value;
  std::string help;
  bool changed = false;
  bool restart = false;
  std::vector<std::string> choices;
  int32_t index = 0;
  std::function<void(int32_t)> on_choice;
  std::function<void()> on_activate;
  std::string section;
  bool centered = false;
  bool good = false;
  std::function<void()> on_secondary;
  bool no_choice_list = false;
};

// The footer's key hints as markup: the text escaped, then each "←" and "→"
// drawn as an arrow.
std::string HintMarkup(const std::string& text);

class Panel final : public Rml::EventListener {
 public:
  ~Panel() override = default;

  bool Open(Rml::Context* context, const std::string& title, const std::vector<std::string>& tabs,
            int32_t selected_tab, std::vector<PanelRow> rows, std::function<void(int32_t)> on_tab,
            std::function<void()> on_close, const std::string& focus_key, bool over_setup);
  void Close();
  void Layout(int32_t width, int32_t height, float dp_ratio);
  void ShowHints(bool pad);
  void ShowDetail(int32_t row, bool with_choices);
  void RunPending();
  bool ApplyPendingScroll();
  const std::string& FocusedKey() const { return focused_key_; }
  void ProcessEvent(Rml::Event& event) override;

  Rml::ElementDocument* document() const { return document_; }
  float row_width() const { return row_width_; }
  float choice_width() const { return choice_width_; }

 private:
  void Listen(bool add);
  std::function<void()> TabAction(int32_t tab) const;

  Rml::ElementDocument* document_ = nullptr;
  std::vector<PanelRow> rows_;
  std::function<void(int32_t)> on_tab_;
  std::function<void()> on_close_;
  std::function<void()> pending_;
  int32_t selected_tab_ = 0;
  int32_t tab_count_ = 0;
  float row_width_ = 0.0f;
  float choice_width_ = 0.0f;
  bool pad_hints_ = false;
  Rml::Element* scroll_target_ = nullptr;
  std::string focused_key_;
};

}  // namespace quenmark::menu
