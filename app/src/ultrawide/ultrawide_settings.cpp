/*
 * Keeps the target aspect in one atomic and offers it as a live setting. The registrar registers
 * the entry during static initialization; its setter parses the text and stores the number for
 * readers of TargetAspect.
 */
#include "ultrawide/ultrawide_settings.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <vantor/cvar.h>

namespace quenmark::ultrawide {

std::atomic<double>& TargetAspect() {
  // Built on first call, so it is ready whatever the order of static initialization.
  static std::atomic<double> value{0.0};
  return value;
}

std::optional<double> ParseAspect(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);  // strtod needs the terminator
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Refuses text with no number and text with a rest, such as "2.39x". Range is not checked: "-1"
  // or "inf" passes and is refused when the factor is computed.
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

namespace {

vantor::cvar::FlagEntry MakeEntry() {
  vantor::cvar::FlagEntry entry;
  entry.name = "ultrawide_target_aspect";
  entry.type = vantor::cvar::FlagType::kDouble;
  entry.category = "quenmark";
  entry.description = "Target aspect ratio for ultrawide (0=disabled, 1.7778=16:9, 2.3889=21:9, 3.5556=32:9)";
  entry.set = [](std::string_view text) {
    const std::optional<double> value = ParseAspect(text);
    if (!value) return false;
    TargetAspect().store(*value);
    return true;
  };
  entry.get = [] { return fmt::sprintf("%f", TargetAspect().load()); };
  // Storing a value does not itself rewrite guest memory.
  entry.notify = [](std::string_view) {};
  entry.default_text = fmt::sprintf("%f", 0.0);
  return entry;
}

vantor::cvar::FlagRegistrar registrar =
    vantor::cvar::FlagRegistrar(MakeEntry()).lifecycle(vantor::cvar::Lifecycle::kLive);

}  // namespace
}  // namespace quenmark::ultrawide
