/*
 * Runs the check of the game files on a worker thread and keeps its latest report for other
 * threads. Start joins the old worker before it changes the paths, so Run reads them without a
 * lock, while the mutex guards the report and its fingerprint. Run either takes the saved report
 * whose fingerprint still matches or does the full check, then calls the callback, stores the
 * report and raises the completion count, in that order.
 */
#include "game_files/checker.h"

#include <fmt/format.h>

#include <system_error>

#include "game_files/probe.h"
#include "game_files/report_file.h"
#include "platform/file_write.h"
#include "platform/threads.h"
#include "vantor/logging.h"
#include "platform/bounded_read.h"

namespace quenmark::game_files {
namespace fs = std::filesystem;

namespace {

constexpr size_t kListedNames = 8;
// A saved report lists the title's files; anything near this size was not written by us.
constexpr size_t kMaxSavedReportBytes = 16u * 1024u * 1024u;

void Log(const Report& report, bool reused) {
  const vantor::LogCategoryId core = vantor::RegisterLogCategory("core");
  spdlog::logger* logger = vantor::GetLoggerRaw(core);
  if (!logger) return;
  const std::vector<std::string> names = report.ChangedFiles();
  std::string list;
  // With 11 changed files the line names the first 8 and ends in "and 3 more".
  for (size_t i = 0; i < names.size() && i < kListedNames; ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > kListedNames) list += fmt::format(" and {} more", names.size() - kListedNames);
  const std::string line = fmt::format(
      "[quenmark] Game files: {} ({} files, {} changed, {} of another size, {} missing; {}){}{}", VerdictText(report),
      report.checked, report.damaged.size(), report.resized.size(), report.missing.size(),
      reused ? std::string("checked before") : fmt::format("{:.1f} s", report.seconds), list.empty() ? "" : ": ", list);
  if (report.verdict == Verdict::kOk) {
    logger->info("{}", line);
  } else {
    logger->warn("{}", line);
  }
}

}  // namespace

Checker::Checker() : Checker(Manifest()) {}

Checker::Checker(ManifestView manifest) : manifest_(manifest) {}

Checker::~Checker() { Stop(); }

void Checker::Start(fs::path location, fs::path report_path, bool recheck, Callback callback) {
  // Checked before Stop(), because a worker that reached the join there would be waiting for
  // itself.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "game-files check");
  }
  Stop();
  {
    // Until the new run stores its report, Result() is empty and MarkNotified() does nothing.
    std::lock_guard lock(mutex_);
    last_.reset();
    fingerprint_.clear();
  }
  location_ = std::move(location);
  report_path_ = std::move(report_path);
  // Set before the thread exists: a quick worker could clear the flag first, and setting it
  // afterwards would leave it true for good.
  running_ = true;
  try {
    worker_ = std::thread([this, recheck, callback = std::move(callback)] { Run(recheck, callback); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void Checker::Stop() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  // Lowered only after the join, so the old worker can't miss the request and the next run doesn't
  // start cancelled.
  cancel_ = false;
}

std::optional<Report> Checker::Result() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Checker::MarkNotified() {
  std::lock_guard lock(mutex_);
  // Without a fingerprint a saved report could not be matched to a game copy later.
  if (!last_ || last_->notified || fingerprint_.empty()) return;
  last_->notified = true;
  Save(fingerprint_, *last_);
}

std::optional<Report> Checker::Reuse(const std::string& fingerprint) const {
  std::string text;
  if (platform::ReadBoundedFile(report_path_, kMaxSavedReportBytes, text, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    return std::nullopt;
  }
  return ReadSavedReport(text, fingerprint);
}

void Checker::Run(bool recheck, const Callback& callback) {
  platform::EnterBackgroundMode();
  const std::string fingerprint = Fingerprint(location_, manifest_);
  std::optional<Report> report;
  if (!recheck && !fingerprint.empty() && !report_path_.empty()) report = Reuse(fingerprint);
  if (report) {
    Log(*report, true);
  } else {
    report = CheckFiles(location_, manifest_, &cancel_);
    // A requested recheck counts as already shown, so MarkNotified() has nothing left to do for
    // it.
    report->notified = recheck;
    // A location that can't be opened is unchecked too; only the flag tells a cancel apart, which
    // is neither saved nor logged.
    const bool cancelled = report->verdict == Verdict::kUnchecked && cancel_.load();
    if (!cancelled) {
      if (report->verdict != Verdict::kUnchecked && !fingerprint.empty()) Save(fingerprint, *report);
      Log(*report, false);
    }
  }
  // Runs on the worker, outside the mutex and before the report is stored, so Result() called from
  // here returns nothing yet.
  if (callback) callback(*report);
  {
    std::lock_guard lock(mutex_);
    fingerprint_ = fingerprint;
    last_ = std::move(report);
  }
  // Raised after the report is stored, so a poller that sees the new count can fetch it.
  ++completed_;
  running_ = false;
}

void Checker::Save(const std::string& fingerprint, const Report& report) {
  if (report_path_.empty()) return;
  std::error_code error;
  fs::create_directories(report_path_.parent_path(), error);
  fs::path temporary = report_path_;
  // Appends to the whole file name, so the temporary lies in the report's own folder: r.json gives
  // r.json.tmp.
  temporary += ".tmp";
  const platform::ReplaceResult saved =
      platform::ReplaceFileContents(report_path_, temporary, ReportJson(report, fingerprint), platform::Flush::No);
  if (saved.failed == platform::ReplaceStep::Move) {
    if (spdlog::logger* logger = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      logger->warn("[quenmark] Game files: the result was not saved ({})", saved.error.message());
    }
  }
}

}  // namespace quenmark::game_files
