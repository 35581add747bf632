// The setting "ultrawide_target_aspect": the display aspect the title's
// projection is widened for (0 keeps the title's own 16:9).
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

namespace quenmark::ultrawide {

// The setting's value (0 until the configuration is applied).
std::atomic<double>& TargetAspect();

// The setting's text form: the whole text must be one strtod number (leading
// blanks allowed); an empty text or anything after the number is refused.
std::optional<double> ParseAspect(std::string_view text);

}  // namespace quenmark::ultrawide
