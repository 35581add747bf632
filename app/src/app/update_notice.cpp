// The application side of the release check: the checker created at
// start-up or on request, polled once per menu frame, and the notices that
// tell the player about a newer release or about a check they asked for.
#include <SDL.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/quenmark_app.h"
#include "app/release_fetch.h"
#include "app/settings_flags.h"
#include "app/version.h"
#include "menu/texts.h"

namespace quenmark {
namespace {

constexpr std::size_t kMaxNoticeText = 511;
constexpr menu::TextId kCheckingText = 205;
constexpr menu::TextId kUpToDateText = 206;
constexpr menu::TextId kCheckFailedText = 207;
constexpr menu::TextId kNewVersionTitle = 209;

// The texts carry the version as one "%s".
std::string WithVersion(std::string text, const std::string& version) {
  if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, version);
  return text;
}

// Opens a release page only when it lies below the configured release base,
// so a stored or received listing cannot send the browser elsewhere.
std::function<void()> OpenReleasePage(std::string page_url) {
  return [page_url = std::move(page_url)] {
    const std::string base = FLAGS_release_base_storage_();
    if (base.empty() || !page_url.starts_with(base + "tag/")) return;
    SDL_OpenURL(page_url.c_str());
  };
}

}  // namespace

void QuenmarkApp::CreateReleaseChecker() {
  std::filesystem::path state_path;
  if (lease_ && !lease_->paths.data_root.empty()) state_path = lease_->paths.data_root / "menu-updates.json";
  const std::string endpoint = FLAGS_release_endpoint_storage_();
  release_checker_ = std::make_unique<launcher_updates::Checker>(
      ReadVersion(), std::move(state_path), [endpoint] { return launcher_updates::FetchLatestRelease(endpoint); },
      FLAGS_release_base_storage_());
}

void QuenmarkApp::CheckUpdates() {
  if (!release_checker_) CreateReleaseChecker();
  if (release_checker_->status() == launcher_updates::Checker::Status::Newer) {
    const launcher_updates::Release& release = release_checker_->release();
    menu_.ShowDialog(WithVersion(menu::TextFor(kNewVersionTitle), release.version), menu::TextForKey("update-hint"),
                     {{menu::TextForKey("open-release"), OpenReleasePage(release.page_url)},
                      {menu::TextForKey("cancel"), nullptr}});
    return;
  }
  release_checker_->CheckNow();
  report_release_check_ = true;
  menu_.ShowNotice(menu::TextFor(kCheckingText), "", nullptr, "");
}

void QuenmarkApp::ServiceReleaseCheck() {
  if (!release_checker_) return;
  using Status = launcher_updates::Checker::Status;
  release_checker_->Poll();
  const Status status = release_checker_->status();
  release_check_running_.store(status == Status::Checking);
  if (status == Status::Newer && !release_checker_->IsIgnored() && !update_notice_shown_) {
    update_notice_shown_ = true;
    const launcher_updates::Release& release = release_checker_->release();
    std::string detail = WithVersion(menu::TextForKey("update-detail"), release.version);
    if (detail.size() > kMaxNoticeText) detail.resize(kMaxNoticeText);
    menu_.ShowNotice(std::move(detail), menu::TextForKey("open-release"), OpenReleasePage(release.page_url),
                     menu::TextForKey("update-available"));
  }
  if (report_release_check_ && status != Status::Checking) {
    report_release_check_ = false;
    if (status == Status::Newer) return;
    menu_.ShowNotice(menu::TextFor(status == Status::Current ? kUpToDateText : kCheckFailedText), "", nullptr, "");
  }
}

}  // namespace quenmark
