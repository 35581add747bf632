/*
 * Keeps the answer of a release check between program starts and renews it in the background. The
 * constructor restores the stored state and starts a check when the stored time has come. Start
 * hands a copy of the fetch function to a detached thread; Poll later takes the answer from the
 * shared mailbox, judges it with ParseRelease and saves. The owner must keep calling Poll, since
 * status_ stays at Checking until Poll has seen the answer. A set mailbox_ means that a check is
 * running.
 */
#include "release_checker.h"

#include <chrono>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "release_version.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace launcher_updates {
namespace {

constexpr std::int64_t kRecheckAfterSuccess = 21600;  // six hours
constexpr std::int64_t kRecheckAfterStart = 900;
constexpr std::int64_t kManualCheckSpacingNs = 60'000'000'000;
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

std::optional<std::string> ReadBounded(const std::filesystem::path& path) {
  std::string text;
  if (quenmark::platform::ReadBoundedFile(path, kMaxStateBytes, text, quenmark::platform::FinalLink::Follow) !=
      quenmark::platform::BoundedReadStatus::Read) {
    return std::nullopt;
  }
  return text;
}

// A whole number of seconds that fits; a fraction or a huge number is no time.
bool IsSeconds(const nlohmann::json& value) {
  // Unsigned goes first because is_number_integer is true for it as well: 9223372036854775808 is
  // one above the largest int64 and is refused here.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  if (value.is_number_integer()) return true;
  if (!value.is_number()) (void)value.get<std::int64_t>();  // throws the library's type error
  return false;
}

}  // namespace

// The stored due time must keep its meaning across restarts, so it uses the wall clock; the
// spacing of manual checks uses the steady clock, which a changed system time cannot move.
Clocks SystemClocks() {
  return Clocks{
      [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
      }};
}

Checker::Checker(std::string current_version, std::filesystem::path state_path, Fetch fetch, std::string release_base,
                 Clocks clocks)
    : current_version_(std::move(current_version)),
      state_path_(std::move(state_path)),
      fetch_(std::move(fetch)),
      release_base_(std::move(release_base)),
      clocks_(std::move(clocks)) {
  // Must come first: it fills next_check_, which otherwise stays 0 and makes the check due at
  // once.
  ReadState();
  if (clocks_.unix_seconds() >= next_check_) Start();
}

void Checker::ReadState() {
  if (state_path_.empty()) return;
  const auto text = ReadBounded(state_path_);
  if (!text) return;
  try {
    const nlohmann::json state = nlohmann::json::parse(*text);
    if (state.at("schema") != 1) return;
    // Taken before the time is examined, so a bad "next_check" does not lose the player's choice.
    ignored_ = state.value("ignored", std::string());
    if (!ParseVersion(ignored_)) ignored_.clear();
    const nlohmann::json next_check = state.value("next_check", nlohmann::json(0));
    if (!IsSeconds(next_check)) {
      next_check_ = 0;  // as for a damaged file
      return;
    }
    next_check_ = next_check.get<std::int64_t>();
    // No save sets a time more than six hours ahead, so a later one means the clock was set back;
    // without this, checks could stop for as long as the clock was wrong.
    if (next_check_ > clocks_.unix_seconds() + kRecheckAfterSuccess) next_check_ = 0;
    // The stored listing passes the same rules as a fetched one, so its addresses are compared
    // with the current release_base_ again.
    const std::string listing = state.value("release", nlohmann::json()).dump();
    if (auto release = ParseRelease(listing, release_base_)) {
      release_json_ = listing;
      release_ = std::move(*release);
      SetStatusFromComparison();
    }
  } catch (const nlohmann::json::exception&) {
    // A damaged file makes the next check due at once; what was taken stays.
    next_check_ = 0;
  }
}

void Checker::SetStatusFromComparison() {
  const auto newer = CompareVersions(current_version_, release_.version);
  status_ = !newer ? Status::Incomparable : (*newer ? Status::Newer : Status::Current);
}

void Checker::Start() {
  status_ = Status::Checking;
  manual_after_ = clocks_.monotonic_ns() + kManualCheckSpacingNs;
  next_check_ = clocks_.unix_seconds() + kRecheckAfterStart;
  release_json_.clear();
  SaveState();
  mailbox_ = std::make_shared<Mailbox>();
  try {
    // The worker captures copies and never `this`, so the checker may be destroyed while a request
    // runs. An exception leaving the thread would end the process, hence the catch-all.
    std::thread([mailbox = mailbox_, fetch = fetch_] {
      std::optional<std::string> result;
      try {
        if (fetch) result = fetch();
      } catch (...) {
        result.reset();
      }
      const std::lock_guard lock(mailbox->mutex);
      mailbox->result = std::move(result);
      mailbox->ready = true;
    }).detach();
  } catch (const std::system_error&) {
    // Without a worker no check would ever finish; say so instead of "checking".
    mailbox_.reset();
    status_ = Status::NoRelease;
  }
}

// Start sets manual_after_ for automatic checks too, so a manual one has to wait 60 seconds after
// either kind.
bool Checker::CanCheckNow() const { return !mailbox_ && clocks_.monotonic_ns() >= manual_after_; }

void Checker::CheckNow() {
  if (CanCheckNow()) Start();
}

void Checker::Poll() {
  if (!mailbox_) return;
  std::optional<std::string> result;
  {
    const std::lock_guard lock(mailbox_->mutex);
    if (!mailbox_->ready) return;
    result = std::move(mailbox_->result);
  }
  // Done outside the lock's scope, because this may free the mailbox and the mutex with it.
  mailbox_.reset();
  // Set before parsing, so a failed fetch, a refused listing and a parse error all end here;
  // release_ may then still hold an earlier listing.
  status_ = Status::NoRelease;
  if (result) {
    try {
      if (auto release = ParseRelease(*result, release_base_)) {
        release_ = std::move(*release);
        SetStatusFromComparison();
        release_json_ = std::move(*result);
        next_check_ = clocks_.unix_seconds() + kRecheckAfterSuccess;
      }
    } catch (const nlohmann::json::exception&) {
      // An unreadable listing counts as no release.
    }
  }
  SaveState();
}

void Checker::Ignore() {
  if (status_ != Status::Newer) return;
  ignored_ = release_.version;
  SaveState();
}

// Both texts are empty before any listing was accepted and with nothing ignored, which gives true;
// the answer has meaning only beside a status such as Newer.
bool Checker::IsIgnored() const { return ignored_ == release_.version; }

void Checker::SaveState() const {
  if (state_path_.empty()) return;
  std::error_code error;
  if (state_path_.has_parent_path()) std::filesystem::create_directories(state_path_.parent_path(), error);
  // Gives a name beside the target, such as "menu-updates.json.12345.tmp".
  std::filesystem::path temporary = state_path_;
  temporary += ".";
  temporary += std::to_string(clocks_.monotonic_ns());
  temporary += ".tmp";
  nlohmann::json state;
  state["schema"] = 1;
  state["next_check"] = next_check_;
  state["ignored"] = ignored_;
  // Stored as a JSON object and not as quoted text; ReadState dumps it back to text for
  // ParseRelease.
  state["release"] = release_json_.empty() ? nlohmann::json() : nlohmann::json::parse(release_json_, nullptr, false);
  // The temporary's name is this save's own: a file already there is not ours and stops it.
  quenmark::platform::ReplaceFileContents(state_path_, temporary, state.dump(), quenmark::platform::Flush::No,
                                          quenmark::platform::StaleTemporary::Refuse);
}

}  // namespace launcher_updates
