/*
 * Checks the conversion of UTF-8 paths to wide strings, from plain ASCII to a character beyond 16
 * bits and the empty path, and its refusal of malformed bytes.
 */
#include "platform/wide_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The process runs in the C locale, as the program does: every character outside ASCII
// must still convert.
TEST(WidePath, ConvertsEveryCharacterWithoutTheLocale) {
  struct Case {
    const char* path;
    std::wstring wide;
  };
  const Case cases[] = {
      {"/home/player/data", L"/home/player/data"},
      {"/tmp/d\xC3\xA4t\xC3\xA4 root/incidents", L"/tmp/d\u00E4t\u00E4 root/incidents"},
      {"/home/\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA", L"/home/\u0418\u0433\u0440\u043E\u043A"},
      {"/srv/\xE6\x95\xB0\xE6\x8D\xAE/\xF0\x9F\x8E\xAE", L"/srv/\u6570\u636E/\U0001F3AE"},
      {"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(quenmark::platform::WidePath(c.path), c.wide);
  }
}

TEST(WidePath, RefusesBytesThatAreNoUtf8) {
  // In turn: a byte that UTF-8 never uses, a two-byte lead with nothing after it, and an encoded
  // surrogate (U+D800).
  for (const char* path : {"/tmp/\xFF", "/tmp/d\xC3", "/tmp/\xED\xA0\x80"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(quenmark::platform::WidePath(path), std::filesystem::filesystem_error);
  }
}

}  // namespace
