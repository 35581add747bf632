#include "menu/game_choice.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>
#include <utf8.h>
#include <vantor/string_util.h>

#include "config/toml_error.h"
#include "platform/file_write.h"
#include "platform/bounded_read.h"

namespace quenmark::menu {
namespace {

constexpr int64_t kWaitAfter = 250'000'000;

}  // namespace

GameChoice::GameChoice(Prober probe, Clock clock) : probe_(std::move(probe)), clock_(std::move(clock)) {}

GameChoice::~GameChoice() {
  if (pending_.valid()) pending_.wait();
}

int64_t GameChoice::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool GameChoice::Start(const std::filesystem::path& path) {
  if (pending_.valid()) return false;
  start_time_ = Now();
  pending_ = std::async(std::launch::async, [probe = probe_, path] {
    Result result{path, probe(path)};
    if (result.probe.status == game_files::Status::kReady) {
      std::error_code error;
      if (!result.probe.is_image && !std::filesystem::is_directory(path, error)) result.path = path.parent_path();
      result.path = std::filesystem::weakly_canonical(result.path);
    }
    return result;
  });
  return true;
}

bool GameChoice::IsWaiting() const { return pending_.valid() && Now() - start_time_ >= kWaitAfter; }

std::optional<GameChoice::Result> GameChoice::Take() {
  if (!pending_.valid() || pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  try {
    return pending_.get();
  } catch (const std::exception&) {
    return Result{};
  }
}

bool SaveGameRoot(const std::filesystem::path& config_file, const std::filesystem::path& chosen, std::string& error) {
  std::filesystem::path temporary = config_file;
  temporary += ".tmp";
  auto fail = [&](std::string text) {
    error = std::move(text);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  };
  // TOML holds only UTF-8 text: a location whose name is not UTF-8 (a byte
  // name on this system) would make a file that no start can read again.
  const std::string text = vantor::path_to_utf8(chosen);
  if (!utf8::is_valid(text.begin(), text.end())) {
    return fail("Cannot save custom_game_root in " + vantor::path_to_utf8(config_file) +
                ": the location's name is not UTF-8 text");
  }
  std::error_code inquiry;
  const bool exists = std::filesystem::exists(config_file, inquiry);
  if (inquiry && inquiry != std::errc::no_such_file_or_directory && inquiry != std::errc::not_a_directory) {
    return fail(std::filesystem::filesystem_error("exists", config_file, inquiry).what());
  }
  toml::table document;
  if (exists) {
    // An existing file that cannot be read must not become a file holding
    // only the game location.
    std::string bytes;
    if (platform::ReadBoundedFile(config_file, platform::kMaxSettingsFileBytes, bytes, platform::FinalLink::Follow) !=
        platform::BoundedReadStatus::Read) {
      return fail("Could not read the configuration");
    }
    try {
      document = toml::parse(bytes, vantor::path_to_utf8(config_file));
    } catch (const toml::parse_error& parse_error) {
      return fail(config::DescribeTomlError(vantor::path_to_utf8(config_file), parse_error));
    }
  }
  document.insert_or_assign("custom_game_root", text);
  std::ostringstream written;
  written << toml::toml_formatter(document, toml::toml_formatter::default_flags) << '\n';
  if (!config::ReadsBackAsToml(written.view(), vantor::path_to_utf8(config_file))) {
    return fail("Could not write the configuration");
  }
  const platform::ReplaceResult replaced =
      platform::ReplaceFileContents(config_file, temporary, written.view(), platform::Flush::ToDevice);
  if (replaced.failed == platform::ReplaceStep::Write) return fail("Could not write the configuration");
  if (replaced.failed == platform::ReplaceStep::Move) return fail("Could not replace the configuration");
  return true;
}

}  // namespace quenmark::menu
