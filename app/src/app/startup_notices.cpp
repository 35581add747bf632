// The game-files check as the player meets it (the setup screen's warning, the
// notice after the first frame, the result of a requested check), the
// crash-reporting question, the start-up hint and the per-frame menu service.
#include <chrono>

#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "app/game_files_text.h"
#include "app/quenmark_app.h"
#include "controls/shared_flags.h"
#include "diagnostics/report_context.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/host/pipeline_progress.h"
#include "menu/texts.h"
#include "reporting/reporting.h"

namespace quenmark {
namespace {

// Runs the menu's deferred work each frame and orders the notices the player meets after the
// start. A finished game-files check is picked up by PollGameFiles, which either shows the
// requested result or marks a notice as pending. ShowNextNotice is the chain's hub: buttons that
// close a notice or the crash question call it again, until nothing is left and the start-up hint
// is armed. MenuOwnsInput is raised before an in-game dialog and falls back to the game menu's own
// state when its button is pressed.
spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

// Monotonic time, so a change of the system clock neither hurries nor delays the hint.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds, to be added to SteadyNs; the shader limit below is in milliseconds because it is
// compared with PipelineProgressNowMs.
constexpr std::int64_t kHintDelayNs = 4'000'000'000;
constexpr std::int64_t kShaderLingerMs = 750;

}  // namespace

// The window-mode flag is exchanged only after the dialog test passes, so a change made under a
// dialog stays recorded until a later frame can redraw.
void QuenmarkApp::ServiceMenu() {
  PollGameChoice();
  // Before the files poll: a dialog the DLC page opens this frame holds the
  // files notice back instead of replacing it.
  dlc_page_.Poll();
  PollGameFiles();
  settings_.PollLive();
  // The panel is drawn anew only under no dialog: it would come above one.
  if (!menu_.dialog_open && window_mode_changed_.exchange(false)) settings_.RedrawShown();
  if (hint_pending_) {
    if (menu_.game_menu_open) {
      // Opening the game menu drops the hint instead of delaying it; ShowNextNotice does not arm
      // it again while hint_scheduled_ is set.
      hint_pending_ = false;
    } else if (menu_.dialog_document() != nullptr) {
      // A notice that opened after the chain ended (a late game-files result)
      // holds the hint back: it follows four seconds after the notice closes.
      hint_due_ = SteadyNs() + kHintDelayNs;
    } else if (SteadyNs() >= hint_due_) {
      hint_pending_ = false;
      menu_.ShowHint(hint_text_, 0);
      if (auto* log = CoreLog()) log->info("[quenmark] Start-up hint shown: {}", hint_text_);
    }
  }
  ServiceShaderIndicator();
  ServiceReleaseCheck();
}

void QuenmarkApp::ServiceShaderIndicator() {
  if (!in_game_) return;
  const gpu::PipelineProgress& progress = gpu::PipelineProgress::Instance();
  std::int32_t count = progress.in_flight.load();
  // Compilations in flight have no known total, so the fraction is -1 unless a running precompile
  // supplies one below.
  float fraction = count == 0 ? 1.0f : -1.0f;
  if (const gpu::PrecompileProgress precompile = gpu::PipelinePrecompileProgress(); precompile.running) {
    const std::uint32_t total = precompile.total;
    const std::uint32_t done = precompile.finished;
    // The comparison keeps the unsigned subtraction from wrapping. With 120 in total and 90
    // finished, the count is 30 and the fraction 0.75.
    if (total > done) count = static_cast<std::int32_t>(total - done);
    fraction = total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(total);
  }
  const std::int64_t last_end = progress.last_end_ms.load();
  // An end time of 0 means that no end is recorded. With an end at 10000 ms, the indicator lingers
  // through 10749 ms and goes at 10750.
  const bool recent = last_end != 0 && gpu::PipelineProgressNowMs() < last_end + kShaderLingerMs;
  const bool active = settings_.menu.show_shader_indicator && (progress.in_flight.load() > 0 || recent);
  menu_.SetShaderProgress(active, static_cast<std::uint32_t>(count < 0 ? 0 : count), fraction);
}

// Withdraws the previous run's warning before the new run starts. The callback updates only the
// crash-report context; the menu learns the outcome through PollGameFiles.
void QuenmarkApp::StartGameFilesCheck(const std::filesystem::path& location, bool show_result) {
  report_context::SetGameFiles("checking", {});
  menu_.setup_screen().SetFilesWarning("");
  files_show_result_ = show_result;
  // Without a lease or a data root the checker receives an empty report path.
  const std::filesystem::path report =
      lease_ && !lease_->paths.data_root.empty() ? lease_->paths.data_root / "game-files.json" : std::filesystem::path();
  try {
    files_checker_.Start(location, report, show_result, [](const game_files::Report& result) {
      report_context::SetGameFiles(game_files::VerdictText(result), result.ChangedFiles());
    });
  } catch (const std::exception& failure) {
    if (auto* log = CoreLog()) log->warn("[quenmark] Game files check did not start: {}", failure.what());
  }
}

void QuenmarkApp::PollGameFiles() {
  if (files_checker_.completed() != files_seen_run_) {
    // Recorded before the result is read, so a finished run is handled once even when it yields no
    // report.
    files_seen_run_ = files_checker_.completed();
    if (std::optional<game_files::Report> report = files_checker_.Result()) {
      std::string warning;
      if (report->verdict == game_files::Verdict::kDamaged) {
        warning = FormatGameFilesText(*report, "game-files-setup", 3);
      } else if (report->verdict == game_files::Verdict::kOtherCopy) {
        warning = menu::TextForKey("game-files-setup-other");
      }
      // For the remaining verdicts the text is still empty, which clears the setup screen's
      // warning.
      menu_.setup_screen().SetFilesWarning(std::move(warning));
      if (files_show_result_) {
        files_show_result_ = false;
        ShowGameFilesResult(*report);
      } else {
        // A report already marked as notified raises no second notice.
        files_notice_pending_ = !report->notified && (report->verdict == game_files::Verdict::kDamaged ||
                                                      report->verdict == game_files::Verdict::kOtherCopy);
      }
    }
  }
  // Until the chain has finished, ShowNextNotice itself brings up this notice. Afterwards a late
  // result waits here for a frame with no question, dialog or game menu open.
  if (files_notice_pending_ && chain_finished_ && !question_open_ && !menu_.dialog_open && !menu_.game_menu_open) {
    ShowGameFilesNotice();
  }
}

// Returns true only when a dialog was opened, which tells ShowNextNotice to stop and wait for its
// button. The in-game test comes first, so a call outside the game leaves the pending flag
// untouched.
bool QuenmarkApp::ShowGameFilesNotice() {
  if (!in_game_) return false;
  if (!std::exchange(files_notice_pending_, false)) return false;
  const std::optional<game_files::Report> report = files_checker_.Result();
  if (!report) return false;
  MenuOwnsInput.exchange(true);
  const bool other = report->verdict == game_files::Verdict::kOtherCopy;
  menu_.ShowDialog(menu::TextForKey(other ? "game-files-other" : "game-files-damaged"),
                   FormatGameFilesText(*report, other ? "game-files-other-help" : "game-files-damaged-help", 8),
                   {{menu::TextForKey("ok"), [this] {
                       // If the game menu is open by now, input stays with the menu instead of
                       // returning to the game.
                       MenuOwnsInput.exchange(menu_.game_menu_open.load());
                       ShowNextNotice();
                     }}});
  files_checker_.MarkNotified();
  if (auto* log = CoreLog()) log->info("[quenmark] Game files notice shown; guest input neutral");
  return true;
}

// The initial texts serve any verdict without a case of its own.
void QuenmarkApp::ShowGameFilesResult(const game_files::Report& report) {
  const char* title = "game-files";
  const char* message = "game-files-unread";
  switch (report.verdict) {
    case game_files::Verdict::kOk:
      title = "game-files-intact";
      message = "game-files-intact-help";
      break;
    case game_files::Verdict::kDamaged:
      title = "game-files-damaged";
      message = "game-files-damaged-help";
      break;
    case game_files::Verdict::kOtherCopy:
      title = "game-files-other";
      message = "game-files-other-help";
      break;
    default:
      break;
  }
  // A result shown on request counts as the notification too.
  files_checker_.MarkNotified();
  // Captured by the button, so that closing the dialog changes input ownership only if opening it
  // did.
  const bool owns_input = in_game_ && !menu_.game_menu_open;
  if (owns_input) MenuOwnsInput.exchange(true);
  menu_.ShowDialog(menu::TextForKey(title), FormatGameFilesText(report, message, 8),
                   {{menu::TextForKey("ok"), [this, owns_input] {
                       if (owns_input) MenuOwnsInput.exchange(menu_.game_menu_open.load());
                     }}});
}

void QuenmarkApp::CheckGameFilesNow() {
  menu_.ShowNotice(menu::TextForKey("game-files-checking"), "", {}, "");
  // A running check is not started again; raising the flag makes PollGameFiles show its result
  // when it ends.
  if (files_checker_.running()) {
    files_show_result_ = true;
    return;
  }
  StartGameFilesCheck(resume_ ? pending_paths_.game_data_root : paths().game_data_root, true);
}

void QuenmarkApp::ShowNextNotice() {
  if (ShowDlcNotice()) return;
  if (ShowGameFilesNotice()) return;
  chain_finished_ = true;
  if (in_game_ && !hint_text_.empty() && !hint_scheduled_) {
    // The button of a late files notice calls this method again after the chain has finished; this
    // flag keeps the hint from being armed twice.
    hint_scheduled_ = true;
    hint_pending_ = true;
    hint_due_ = SteadyNs() + kHintDelayNs;
  }
}

void QuenmarkApp::AskCrashReporting() {
  crash_question_pending_ = false;
  // Holds back the files notice in PollGameFiles until AnswerCrashReporting clears it.
  question_open_ = true;
  MenuOwnsInput.exchange(true);
  menu_.ShowDialog(menu::TextForKey("crash-reporting-ask"), menu::TextForKey("crash-reporting-ask-help"),
                   {{menu::TextForKey("crash-reporting-send"), [this] { AnswerCrashReporting(true); }},
                    {menu::TextForKey("crash-reporting-local"), [this] { AnswerCrashReporting(false); }}});
  if (auto* log = CoreLog()) log->info("[quenmark] Crash reporting question shown; guest input neutral");
}

void QuenmarkApp::AnswerCrashReporting(bool send) {
  question_open_ = false;
  auto* log = CoreLog();
  // A failed save is only logged: the flags and the consent set below still apply the answer to
  // this run.
  if (!settings_.SaveCrashReportingAnswer(send) && log) {
    log->warn("[quenmark] Crash reporting answer not saved; the question returns at the next start");
  }
  vantor::cvar::SetFlagByName("crash_reporting", send ? "true" : "false");
  vantor::cvar::SetFlagByName("crash_reporting_asked", "true");
  reporting::SetConsent(send);
  MenuOwnsInput.exchange(menu_.game_menu_open.load());
  if (log) log->info("[quenmark] Crash reporting answered: {}", send ? "uploads enabled" : "local reports only");
  ShowNextNotice();
}

}  // namespace quenmark
