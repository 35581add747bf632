#include "menu/setup_screen.h"

#include <vantor/logging.h>

#include "menu/texts.h"

namespace quenmark::menu {

bool SetupScreen::Show(Rml::Context* context, const SetupState& state, Actions actions) {
  if (!context) return false;
  state_ = state;
  game_ready_ = !state.game.empty();
  first_label_ = TextForKey(game_ready_ ? "setup-play" : "choose");
  status_title_ = TextForKey(game_ready_ ? "setup-ready" : "setup-no-game");
  status_detail_ = state.game_path;
  version_ = state.version.empty() ? std::string() : "v" + state.version;
  if (!model_built_ || context_ != context) {
    Rml::DataModelConstructor model = context->CreateDataModel("setup");
    if (model) {
      model.Bind("logo_ready", &logo_ready_);
      model.Bind("game_ready", &game_ready_);
      model.Bind("start_failed", &start_failed_);
      model.Bind("files_warning", &files_warning_);
      model.Bind("first_label", &first_label_);
      model.Bind("status_title", &status_title_);
      model.Bind("status_detail", &status_detail_);
      model.Bind("version", &version_);
      auto run = [this](std::function<void()> SetupScreen::Actions::*member) {
        return [this, member](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {
          if (const std::function<void()>& action = actions_.*member) action();
        };
      };
      model.BindEventCallback("first", [this](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {
        const std::function<void()>& action = game_ready_ ? actions_.play : actions_.choose;
        if (action) action();
      });
      model.BindEventCallback("settings", run(&Actions::settings));
      model.BindEventCallback("dlc", run(&Actions::dlc));
      model.BindEventCallback("quit", run(&Actions::quit));
      model.BindEventCallback("hover", [](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {});
    }
    model_built_ = true;
    context_ = context;
  } else if (Rml::DataModelConstructor model = context->GetDataModel("setup")) {
    model.GetModelHandle().DirtyAllVariables();
  }
  actions_ = std::move(actions);
  document_ = context->LoadDocument("setup.rml");
  if (!document_) {
    if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      log->warn("[quenmark] UI: the setup document did not load");
    }
    actions_ = {};
    return false;
  }
  document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Document);
  if (Rml::Element* first = document_->GetElementById("first")) first->Focus();
  UpdateHints(pad_hints_);
  return true;
}

void SetupScreen::Close() {
  if (!document_) return;
  document_->Close();
  document_ = nullptr;
  if (context_) context_->RemoveDataModel("setup");
  model_built_ = false;
  actions_ = {};
}

void SetupScreen::SetControlsOpen(bool open) {
  if (document_) document_->SetClass("controls-open", open);
}

void SetupScreen::UpdateHints(bool pad) {
  pad_hints_ = pad;
  if (!document_) return;
  if (Rml::Element* hints = document_->GetElementById("setup-hints")) {
    hints->SetInnerRML(Rml::StringUtilities::EncodeRml(TextForKey(pad ? "setup-pad-hints" : "setup-key-hints")));
  }
}

void SetupScreen::UpdateLogo(RenderInterface& /*render_interface*/) {
  // No logo load is started by this form of the screen, so none is pending.
}

}  // namespace quenmark::menu
