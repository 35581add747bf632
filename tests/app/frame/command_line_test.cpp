#include "frame/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantor/cvar.h"

namespace {

// The help check reads the elements as the settings do: a value setting's next
// element is its value unless it begins with "--", so "-h" after one is a file name
// and "--help" after one asks for help.
TEST(CommandLine, HelpIsAskedOnlyByAnElementOfItsOwn) {
  std::string value;
  vantor::cvar::FlagRegistrar r(vantor::cvar::MakeStringEntry("help_test_file", "Test", "", &value));
  const struct {
    std::vector<std::string> arguments;
    bool asks;
  } cases[] = {
      {{"quenmark", "--help"}, true},
      {{"quenmark", "--help_test_file=x", "-h"}, true},
      {{"quenmark", "--help_test_file", "--help"}, true},
      {{"quenmark", "--help_test_file", "-h"}, false},
      {{"quenmark", "--help_test_file", "-h", "--help"}, true},
      {{"quenmark", "--", "--help"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& element : c.arguments) line += element + " ";
    EXPECT_EQ(vantor::AsksForHelp(c.arguments), c.asks) << line;
  }
}

}  // namespace
