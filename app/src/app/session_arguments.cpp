/*
 * Builds the argument lists that carry this session's roots, game and log file to another process.
 * RestartArguments joins RootArguments with the session list its caller got from
 * SessionArgumentsFor, and QuoteCommandLine can flatten such a list into one string. The lists
 * hold unquoted UTF-8 text, so quoting happens only in that last step.
 */
#include "app/session_arguments.h"

#include <vantor/cvar.h>
#include <vantor/string_util.h>

#include "platform/process.h"

namespace quenmark {

void AppendRootArgument(std::vector<std::string>& arguments, std::string_view name, const std::filesystem::path& root,
                        data::RootSource source) {
  // A root from any other source is left out, so the new process works it out for itself.
  if (source != data::RootSource::SessionOverride && source != data::RootSource::EnvironmentVariable) return;
  arguments.push_back("--" + std::string(name) + "=" + vantor::path_to_utf8(root));
}

std::vector<std::string> RootArguments(const data::Paths& paths) {
  std::vector<std::string> arguments;
  AppendRootArgument(arguments, "data_root", paths.data_root, paths.data_root_source);
  AppendRootArgument(arguments, "user_data_root", paths.user_data_root, paths.user_data_root_source);
  AppendRootArgument(arguments, "cache_root", paths.cache_root, paths.cache_root_source);
  return arguments;
}

std::vector<std::string> SessionArgumentsFor(const std::optional<std::filesystem::path>& game_data_root,
                                             const std::filesystem::path& working_dir) {
  std::vector<std::string> arguments;
  if (game_data_root) arguments.push_back("--game_data_root=" + vantor::path_to_utf8(*game_data_root));
  const vantor::cvar::Source source = vantor::cvar::GetFlagSource("log_file");
  if (source == vantor::cvar::Source::kEnvironment || source == vantor::cvar::Source::kCommandLine) {
    std::filesystem::path log_file = vantor::to_path(vantor::cvar::GetFlagByName("log_file"));
    // An empty setting must be skipped, because joining it to the working directory would name the
    // directory itself.
    if (!log_file.empty()) {
      // With working directory "/w", "logs/../a.log" becomes "/w/a.log". The cleanup is purely
      // textual and does not look at the disk.
      if (log_file.is_relative()) log_file = working_dir / log_file;
      arguments.push_back("--log_file=" + vantor::path_to_utf8(log_file.lexically_normal()));
    }
  }
  return arguments;
}

std::vector<std::string> RestartArguments(const data::Paths& paths, const std::vector<std::string>& session_arguments,
                                          std::uint32_t process_id) {
  std::vector<std::string> arguments = RootArguments(paths);
  arguments.insert(arguments.end(), session_arguments.begin(), session_arguments.end());
  arguments.push_back("--setup");
  arguments.push_back("--restart_wait_pid=" + std::to_string(process_id));
  return arguments;
}

std::string QuoteCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += platform::QuoteArgument(argument);
  }
  return line;
}

}  // namespace quenmark
