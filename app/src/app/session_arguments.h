// What a new copy of the program must be told to find this session again:
// the storage roots given on the command line or in the environment, the game
// location chosen in this session and the log file named at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/paths.h"

namespace quenmark {

// Appends "--<name>=<root>" (UTF-8) for a root that came from its
// command-line flag or its environment variable; nothing for any other source.
void AppendRootArgument(std::vector<std::string>& arguments, std::string_view name, const std::filesystem::path& root,
                        data::RootSource source);
// The three storage roots of `paths`, each by AppendRootArgument.
std::vector<std::string> RootArguments(const data::Paths& paths);
// "--game_data_root=" with the session's chosen game, then "--log_file=" with
// the "log_file" setting when it came from the environment or the command line
// (absolute against `working_dir`, lexically normal).
std::vector<std::string> SessionArgumentsFor(const std::optional<std::filesystem::path>& game_data_root,
                                             const std::filesystem::path& working_dir);
// The arguments of the new copy that a restart for saved settings starts: the
// storage roots, the session's arguments, then "--setup" (it opens the setup
// screen) and "--restart_wait_pid=<pid>" (it waits until this process ended).
std::vector<std::string> RestartArguments(const data::Paths& paths, const std::vector<std::string>& session_arguments,
                                          std::uint32_t process_id);
// The arguments as one command line: each quoted for the standard Windows
// splitting, single spaces between them.
std::string QuoteCommandLine(const std::vector<std::string>& arguments);

}  // namespace quenmark
