/*
 * Decides why the setup screen should appear, fills its data model and keeps its logo up to date.
 * ChooseSetupReason turns the start-up facts into one reason, and Show derives from it the main
 * button, the status texts and the first focus. The RmlUi model is bound to the screen's own
 * fields, so a changed field must be marked dirty before the document follows. UpdateLogo is meant
 * to be called repeatedly: it starts the read on a worker thread and picks up the result in a
 * later call. Close drops the document but keeps the model for the next Show.
 */
#include "menu/setup_screen.h"

#include <SDL.h>

#include <chrono>
#include <exception>

#include <vantor/logging.h>

#include "menu/texts.h"

namespace quenmark::menu {
namespace {

void Log(bool warning, std::string_view text) {
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    if (warning) {
      // The text is passed as an argument and not as the format, so braces in it are printed as
      // they are.
      log->warn("{}", text);
    } else {
      log->info("{}", text);
    }
  }
}

// A failed start is not counted: the game is there, so the main button still offers to play.
bool IsGameProblem(SetupReason reason) {
  return reason == SetupReason::kFirstRun || reason == SetupReason::kGameMissing ||
         reason == SetupReason::kGameNotReady;
}

}  // namespace

std::string_view SetupReasonName(SetupReason reason) {
  static constexpr std::string_view kNames[] = {"none",           "first-run", "game-missing", "game-not-ready",
                                                "start-failed",   "requested", "startup"};
  // The names stand in the order of the enum values. The unsigned cast sends negative values past
  // the end too: -1 becomes 4294967295 and yields "unknown".
  const auto index = static_cast<uint32_t>(reason);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// The order of the tests is the priority. A game given explicitly skips the screen, whatever its
// probe says, unless the menu was asked for. After that, problems with the game outrank a failed
// start, which outranks a plain request: a missing game with last_start_failed set reports the
// missing game.
SetupReason ChooseSetupReason(const SetupFacts& facts) {
  if (facts.explicit_game && !facts.startup_menu && !facts.requested) return SetupReason::kNone;
  if (!facts.has_game) return facts.chosen_before ? SetupReason::kGameMissing : SetupReason::kFirstRun;
  if (facts.status != game_files::Status::kReady) return SetupReason::kGameNotReady;
  if (facts.last_start_failed) return SetupReason::kStartFailed;
  if (facts.requested) return SetupReason::kRequested;
  if (facts.startup_menu) return SetupReason::kStartup;
  return SetupReason::kNone;
}

bool ShiftHeld() { return (SDL_GetModState() & KMOD_SHIFT) != 0; }

bool SetupScreen::CreateModel(Rml::Context* context) {
  // Show may be called many times; the model is built once for a context, as a second one of the
  // same name would be refused.
  if (model_ && context_ == context) return true;
  Rml::DataModelConstructor model = context->CreateDataModel("setup");
  if (!model) return false;
  context_ = context;
  // Bind keeps the address of each field, so this object must stay in place for as long as the
  // model exists.
  model.Bind("game_ready", &game_ready_);
  model.Bind("start_failed", &start_failed_);
  model.Bind("files_warning", &files_warning_);
  model.Bind("logo_ready", &logo_ready_);
  model.Bind("first_label", &first_label_);
  model.Bind("status_title", &status_title_);
  model.Bind("status_detail", &status_detail_);
  model.Bind("version", &version_);
  // game_ready is read when the event fires.
  model.BindEventCallback("first", [this](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {
    const std::function<void()>& action = game_ready_ ? actions_.play : actions_.choose;
    if (action) action();
  });
  // The handler stores which member to call, not the function itself, so callbacks replaced by a
  // later Show are used without binding again. An empty callback makes the button do nothing.
  auto run = [this](std::function<void()> Actions::*member) {
    return [this, member](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {
      if (const std::function<void()>& action = actions_.*member) action();
    };
  };
  model.BindEventCallback("settings", run(&Actions::settings));
  model.BindEventCallback("dlc", run(&Actions::dlc));
  model.BindEventCallback("quit", run(&Actions::quit));
  model.BindEventCallback("hover", [](Rml::DataModelHandle, Rml::Event& event, const Rml::VariantList&) {
    // Hovering moves the keyboard focus along, so mouse and keys act on the same button.
    if (Rml::Element* element = event.GetCurrentElement()) element->Focus(false);
  });
  model_ = model.GetModelHandle();
  return true;
}

bool SetupScreen::Show(Rml::Context* context, const SetupState& state, Actions actions) {
  if (!context || !CreateModel(context)) return false;
  actions_ = std::move(actions);
  game_ready_ = !IsGameProblem(state.reason);
  start_failed_ = state.reason == SetupReason::kStartFailed;
  // Readiness comes from the reason, but the logo path also needs a probe that says ready. An
  // empty path makes UpdateLogo drop the old image and start no read.
  const bool usable = game_ready_ && state.game.status == game_files::Status::kReady;
  shown_path_ = usable ? state.game_path : std::filesystem::path();
  is_image_ = state.game.is_image;
  // The old logo is hidden at once when the game changes; UpdateLogo releases the image itself
  // later.
  if (shown_path_ != logo_path_) logo_ready_ = false;
  first_label_ = TextForKey(game_ready_ ? "setup-play" : "choose");
  // Must come before UpdateStatus, which reads the reason and the probe from state_.
  state_ = state;
  UpdateStatus();
  version_ = state.version.empty() ? std::string() : "v" + state.version;
  model_.DirtyAllVariables();
  // The model has to exist before the document that refers to it is loaded. An open document is
  // reused.
  if (!document_) document_ = context->LoadDocument("setup.rml");
  if (!document_) {
    Log(true, "[quenmark] UI: the setup document did not load");
    return false;
  }
  document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Document);
  UpdateHints(pad_hints_);
  // After a failed start the focus rests on the settings and not on the button that would start
  // again.
  if (Rml::Element* focus = document_->GetElementById(start_failed_ ? "settings" : "first")) focus->Focus(true);
  return true;
}

// Picks the text keys for the reason; the probe's status matters just for kGameNotReady. A reason
// without a case keeps the ready title, and that title alone lets the file warning serve as the
// detail. For kStartFailed with a warning set, the detail explains the failed start while
// files_warning_ is still true.
void SetupScreen::UpdateStatus() {
  const char* title = "setup-ready";
  const char* detail = nullptr;
  switch (state_.reason) {
    case SetupReason::kFirstRun:
      title = "setup-no-game";
      break;
    case SetupReason::kGameMissing:
      title = "missing";
      detail = "missing-detail";
      break;
    case SetupReason::kGameNotReady:
      switch (state_.game.status) {
        case game_files::Status::kIncomplete:
          title = "incomplete";
          detail = "incomplete-detail";
          break;
        case game_files::Status::kUnreadable:
          title = "unreadable";
          detail = "game-hint";
          break;
        case game_files::Status::kOtherVersion:
          title = "unsupported";
          detail = "game-hint";
          break;
        default:
          title = "unrecognized";
          detail = "game-hint";
          break;
      }
      break;
    case SetupReason::kStartFailed:
      title = "start-failed";
      detail = "start-detail";
      break;
    default:
      break;
  }
  status_title_ = TextForKey(title);
  if (detail) {
    status_detail_ = TextForKey(detail);
  } else {
    // Compared through a string_view, because two plain char pointers would be compared by
    // address.
    status_detail_ = title == std::string_view("setup-ready") ? warning_text_ : std::string();
  }
  files_warning_ = !warning_text_.empty() && game_ready_;
}

void SetupScreen::Dirty(const char* name) {
  if (model_) model_.DirtyVariable(name);
}

void SetupScreen::SetFilesWarning(std::string text) {
  // Kept even before the model exists, so the first Show picks it up through UpdateStatus.
  warning_text_ = std::move(text);
  if (!model_) return;
  UpdateStatus();
  Dirty("status_title");
  Dirty("status_detail");
  Dirty("files_warning");
}

void SetupScreen::Close() {
  // Cleared even when no document is open. The next UpdateLogo then sees a path other than
  // logo_path_ and takes the image away from the renderer.
  shown_path_.clear();
  if (!document_) return;
  document_->Close();
  document_ = nullptr;
  actions_ = {};
}

void SetupScreen::SetControlsOpen(bool open) {
  if (document_) document_->SetClass("controls-open", open);
}

void SetupScreen::UpdateHints(bool pad) {
  pad_hints_ = pad;
  if (!document_) return;
  if (Rml::Element* hints = document_->GetElementById("setup-hints")) {
    // The text is inserted as markup, so it is escaped first: an ampersand becomes an entity
    // instead of being parsed.
    hints->SetInnerRML(Rml::StringUtilities::EncodeRml(TextForKey(pad ? "setup-pad-hints" : "setup-key-hints")));
  }
}

// Works in three steps: drop the logo of a game no longer shown, collect a finished read, then
// start a read if one is needed. At most one read runs at a time.
void SetupScreen::UpdateLogo(RenderInterface& render_interface) {
  if (shown_path_ != logo_path_) {
    render_interface.SetGameLogo(std::nullopt);
    logo_path_ = shown_path_;
    logo_ready_ = false;
    logo_settled_ = false;
    Dirty("logo_ready");
  }
  // The zero wait polls without blocking the UI thread. After get the future is no longer valid,
  // which lets the last step start another read in the same call.
  if (logo_load_.valid() && logo_load_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    std::optional<game_logo::Image> logo;
    try {
      logo = logo_load_.get();
    } catch (const std::exception&) {
      // A failed read is an unavailable logo.
    }
    // A result for a game that was replaced or closed during the read is dropped. If A was being
    // read when B was shown, A's image ends here and B's read starts below.
    if (document_ && pending_path_ == shown_path_) {
      logo_settled_ = true;
      logo_ready_ = logo.has_value();
      if (logo) {
        Log(false, "[quenmark] Setup logo: loaded " + std::to_string(logo->width) + "x" + std::to_string(logo->height) +
                       " from local game");
      } else {
        Log(false, "[quenmark] Setup logo: unavailable; keeping text title");
      }
      render_interface.SetGameLogo(std::move(logo));
      Dirty("logo_ready");
    }
  }
  // Waiting until the old future has been collected matters: assigning over a running async future
  // would block until its worker ends.
  if (!document_ || shown_path_.empty() || logo_settled_ || logo_load_.valid()) return;
  pending_path_ = shown_path_;
  try {
    if (!logo_loader_) throw std::runtime_error("no logo reader");
    // std::async copies the path and the flag, so the worker does not touch fields the UI thread
    // may change.
    logo_load_ = std::async(std::launch::async, logo_loader_, shown_path_, is_image_);
  } catch (const std::exception&) {
    // A missing reader or a thread that cannot be started counts as settled, so the attempt and
    // its warning are not repeated on each call for the same path.
    logo_settled_ = true;
    Log(true, "[quenmark] Setup logo: worker unavailable; keeping text title");
  }
}

}  // namespace quenmark::menu
