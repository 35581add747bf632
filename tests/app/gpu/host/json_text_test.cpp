#include "gpu/host/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace gpu::host {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Every text, whatever its bytes, becomes a JSON string that a strict reader
// (which refuses invalid UTF-8) parses back to the text with U+FFFD in place
// of each invalid sequence.
TEST(JsonTextTest, StringsAreValidJsonAndValidUtf8WhateverTheBytes) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain", "plain"},
      {"q\"uo\\te", "q\"uo\\te"},
      {"\x01\x1f\x7f\n\t", "\x01\x1f\x7f\n\t"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xff\xfe", r + r},
      {"\xc3(", r + "("},
      {"\xE2\x82", r},
      {"\xED\xA0\x80", r + r + r},  // an encoded surrogate is not UTF-8
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    const std::string quoted = JsonString(c.text);
    ASSERT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), c.decoded) << quoted;
    std::string inside = "<";
    AppendJsonEscaped(inside, c.text);
    EXPECT_EQ(inside, "<" + quoted.substr(1, quoted.size() - 2));
  }
}

TEST(JsonTextTest, MembersStayInlineOnceTheirInvalidUtf8IsReplaced) {
  const std::string r = kReplacement;
  EXPECT_EQ(JsonMembersOr("body", R"("a":1,"b":"x")"), R"("a":1,"b":"x")");
  EXPECT_EQ(JsonMembersOr("body", "\"device\":\"\xff\""), "\"device\":\"" + r + "\"");
  EXPECT_EQ(JsonMembersOr("body", "not members \xff"), "\"body\":\"not members " + r + "\"");
  EXPECT_EQ(JsonMembersOr("detail", ""), R"("detail":"")");
  EXPECT_EQ(JsonValueOrString(""), "null");
  EXPECT_EQ(JsonValueOrString(R"({"a":[1,2]})"), R"({"a":[1,2]})");
  EXPECT_EQ(JsonValueOrString("{\"a\":\"\xfe\"}"), "{\"a\":\"" + r + "\"}");
  EXPECT_EQ(JsonValueOrString("text \xfe"), "\"text " + r + "\"");
}

}  // namespace
}  // namespace gpu::host
