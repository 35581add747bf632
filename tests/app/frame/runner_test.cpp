#include "frame/runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantor {
namespace {

TEST(ApplicationRunner, PositionalValuesFollowTheDeclaredNames) {
  using Values = std::map<std::string, std::string>;
  // No declared names (this application): every positional argument is ignored.
  EXPECT_EQ(MapPositionalValues({}, {"a", "b"}), Values{});
  EXPECT_EQ(MapPositionalValues({"target"}, {}), Values{});
  EXPECT_EQ(MapPositionalValues({"target", "mode"}, {"game.iso"}), (Values{{"target", "game.iso"}}));
  EXPECT_EQ(MapPositionalValues({"target"}, {"game.iso", "extra"}), (Values{{"target", "game.iso"}}));
  // An empty argument keeps its place; a repeated name keeps the later value.
  EXPECT_EQ(MapPositionalValues({"a", "b", "a"}, {"1", "", "3"}), (Values{{"a", "3"}, {"b", ""}}));
}

}  // namespace
}  // namespace vantor
