#include "intro_skip/intro_skip_settings.h"

#include <string>
#include <string_view>

#include <vantor/cvar.h>

namespace quenmark::intro_skip {

std::atomic<bool>& SkipIntroVideos() {
  static std::atomic<bool> value{false};
  return value;
}

namespace {

vantor::cvar::FlagEntry MakeEntry() {
  vantor::cvar::FlagEntry entry;
  entry.name = "skip_intro_videos";
  entry.type = vantor::cvar::FlagType::kBool;
  entry.category = "quenmark";
  entry.description = "Skip the boot intro videos (Halvane and logo videos)";
  entry.set = [](std::string_view text) {
    SkipIntroVideos().store(text == "1" || text == "yes" || text == "true");
    return true;
  };
  entry.get = [] { return std::string(SkipIntroVideos().load() ? "true" : "false"); };
  entry.notify = [](std::string_view) {};
  entry.default_text = "false";
  return entry;
}

vantor::cvar::FlagRegistrar registrar{MakeEntry()};

}  // namespace
}  // namespace quenmark::intro_skip
