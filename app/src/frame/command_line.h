// The command line as the player types it, read before any process role
// starts: "--help" and the settings the program does not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// True when one of the elements before a "--", read as the settings read them (the
// value of "--log_file --help" is no element of its own), is "--help" or "-h".
bool AsksForHelp(const std::vector<std::string>& arguments);

// The usage text: every setting of the registry that is not hidden, by
// category, as "--name=default" and the first line of its description. The
// default is the settings record's where the first start writes one that
// differs from the registered default (swap_post_effect "fxaa", not "none").
std::string UsageText(std::string_view program_name);

// The warning for a "--name" that names no setting: it names it and, when the
// name with '-' read as '_' is a setting, that setting.
std::string UnknownSettingWarning(std::string_view name);

}  // namespace vantor
