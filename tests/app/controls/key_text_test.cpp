/*
 * Checks the text forms in which bindings are stored: comma-separated key lists, key names with
 * modifiers, and pad sources such as "axis:1+". SplitKeys and JoinKeys turn a list into slots and
 * back, and SetKey edits one slot while keeping a key from being bound twice. Names are compared
 * in the canonical form NormalizeKey gives, so "Ctrl+Q" and "Control+Q" are the same key. Most
 * tests are tables of input and expected output.
 */
#include "controls/key_text.h"

#include <gtest/gtest.h>

namespace quenmark::controls {
namespace {

using Pieces = std::vector<std::string>;

// The position in a list is the slot number, so empty pieces in front or in the middle are kept.
// Trailing ones are dropped when joining: "A," splits into two pieces but would join back to "A".
TEST(KeyText, SplitAndJoin) {
  EXPECT_EQ(SplitKeys(""), Pieces{""});
  EXPECT_EQ(SplitKeys(" a , ,b "), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitKeys(",MouseUp"), (Pieces{"", "MouseUp"}));
  EXPECT_EQ(SplitKeys("A,"), (Pieces{"A", ""}));
  EXPECT_EQ(JoinKeys({"", ""}), "");
  EXPECT_EQ(JoinKeys({"", "B", ""}), ",B");
  EXPECT_EQ(JoinKeys({"A", "", "C"}), "A,,C");
  EXPECT_EQ(JoinKeys({}), "");
}

TEST(KeyText, NormalizeKeyTable) {
  // Only modifiers at the front are rewritten, and they come out once each, in the order Control,
  // Shift, Alt. Reading stops at the first piece that is not a modifier, so "X+Ctrl" stays as it
  // is. Names are case sensitive, and a modifier standing alone is the key itself.
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Alt+Shift+X", "Control+Shift+Alt+X"},
      {"Shift+Ctrl+NumpadEnter", "Control+Shift+Return"},
      {"NumpadEnter", "Return"},
      {"X+Ctrl", "X+Ctrl"},
      {"Ctrl+", "Control+"},
      {"shift+a", "shift+a"},
      {"Control", "Control"},
      {"Alt+Alt+F5", "Alt+F5"},
      {"Ctrl+X+Shift", "Control+X+Shift"},
      {"", ""},
      {"Shift+NumpadEnter+", "Shift+NumpadEnter+"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(NormalizeKey(in), out) << in;
}

TEST(KeyText, HasModifier) {
  EXPECT_TRUE(HasModifier("Control+Shift+W", "Shift"));
  EXPECT_TRUE(HasModifier("Alt+F4", "Alt"));
  // Here "Shift" is the key and not a modifier of one. In the next line W comes first and ends the
  // modifiers, so the later "Shift" does not count either.
  EXPECT_FALSE(HasModifier("Shift", "Shift"));
  EXPECT_FALSE(HasModifier("W+Shift+X", "Shift"));
  EXPECT_FALSE(HasModifier("Ctrl+W", "Control")) << "only canonical names count";
}

// A conflict is a modifier bound on its own while another entry uses it in a combination, because
// holding it would then trigger both. It is found from either side: adding the bare key or adding
// the combination.
TEST(KeyText, ModifierConflicts) {
  std::array<std::string, kBindingCount> lists = DefaultPlayerKeys();
  lists[kBindA] = "Space,Shift+W";
  EXPECT_TRUE(HasModifierConflict(lists, "Shift", ""));
  // The default lists hold a bare "Control" on the left trigger.
  EXPECT_TRUE(HasModifierConflict(DefaultPlayerKeys(), "Ctrl+Q", ""));
  EXPECT_FALSE(HasModifierConflict(DefaultPlayerKeys(), "Shift", "")) << "equal bare modifiers";
  EXPECT_FALSE(HasModifierConflict(DefaultPlayerKeys(), "Alt+Q", ""));
  EXPECT_TRUE(HasModifierConflict(DefaultPlayerKeys(), "Alt", "Alt+G")) << "the further list counts";
  EXPECT_TRUE(ModifierConflictInList("Control", "X,Ctrl+V"));
}

// The key is first taken out of any slot that holds it and then written to the wanted one. For "A"
// into slot 1 of "A,B", slot 0 empties and B is replaced, giving ",A". Slot 1 is created when
// missing, but slot 2 must already exist or nothing changes. A binding number of 24 changes
// nothing either.
TEST(KeyText, SetKeyTable) {
  struct Case {
    const char* what;
    size_t binding, slot;
    const char* key;
    const char* list0;
    const char* list1;
    const char* want0;
    const char* want1;
  };
  const Case cases[] = {
      {"moves a key between slots", 1, 1, "A", "Space", "A,B", "Space", ",A"},
      {"takes the key from another binding", 1, 0, "Space", "Space", "E,Backspace", "", "Space,Backspace"},
      {"slot 2 of a two-piece list", 1, 2, "X", "Space", "RMB,K", "Space", "RMB,K"},
      {"slot 1 of a one-piece list", 1, 1, "X", "Space", "Q", "Space", "Q,X"},
      {"slot 2 of a three-piece list", 1, 2, "X", "Space", "A,B,C", "Space", "A,B,X"},
      {"empty key clears one slot", 1, 0, "", "Space", "E,Backspace", "Space", ",Backspace"},
      {"canonical forms match", 0, 0, "Ctrl+Q", "Space", "Control+Q,Z", "Ctrl+Q", ",Z"},
      {"binding 24", 24, 0, "X", "Space", "E", "Space", "E"},
      {"spaces are dropped on rewrite", 1, 0, "Z", " Space , ", "E", "Space", "Z"},
  };
  for (const Case& c : cases) {
    // A fresh Player per case keeps the rows independent. Its other bindings hold their defaults
    // and are not compared.
    Player p;
    p.keys[0] = c.list0;
    p.keys[1] = c.list1;
    SetKey(p, c.binding, c.slot, c.key);
    EXPECT_EQ(p.keys[0], c.want0) << c.what;
    EXPECT_EQ(p.keys[1], c.want1) << c.what;
  }
}

TEST(KeyText, SetKeyLeavesOtherBindingsWhenClearing) {
  Player p;
  SetKey(p, kBindRightStickUp, 1, "");
  // Emptying the second slot leaves "Up" without a trailing comma.
  EXPECT_EQ(p.keys[kBindRightStickUp], "Up");
  SetKey(p, kBindA, 0, "MouseUp");
  EXPECT_EQ(p.keys[kBindA], "MouseUp");
  EXPECT_EQ(p.keys[kBindRightStickUp], "Up");
}

TEST(KeyText, ReservedKeys) {
  for (const char* key : {"F1", "F3", "F4", "F7", "F11", "Backtick"}) EXPECT_TRUE(IsReservedKey(key)) << key;
  // The match is exact: a different case, a trailing space or a modifier in front makes it another
  // key.
  for (const char* key : {"f11", "F2", "F11 ", "Control+F11", ""}) EXPECT_FALSE(IsReservedKey(key)) << key;
}

TEST(KeyText, PadSourceTextTable) {
  const PadSource none{};
  // The whole text has to be used up, so trailing characters, inner spaces and a missing sign on
  // an axis all give the empty source. Button codes may be negative and must fit a 32-bit int. The
  // lowest value is written as -2147483647 - 1 because 2147483648 on its own does not fit one.
  const std::pair<const char*, PadSource> parse[] = {
      {"button:4096", {1, 4096, 1}},
      {"axis:1+", {2, 1, 1}},
      {"axis:0-", {2, 0, -1}},
      {"axis:5", none},
      {"axis:", none},
      {"axis:+", none},
      {"button:", none},
      {"button:99999999999", none},
      {"button:2147483647", {1, 2147483647, 1}},
      {"button:-2147483648", {1, -2147483647 - 1, 1}},
      {"Button:1", none},
      {"button:-4", {1, -4, 1}},
      {"button:-", none},
      {"button: 4", none},
      {"button:4x", none},
      {"axis:3+-", none},
      {"", none},
  };
  for (auto [text, want] : parse) EXPECT_EQ(ParsePadSource(text), want) << text;

  EXPECT_EQ(FormatPadSource({2, 5, -1}), "axis:5-");
  EXPECT_EQ(FormatPadSource({2, 3, 1}), "axis:3+");
  EXPECT_EQ(FormatPadSource({1, 0x8000, 1}), "button:32768");
  // Kind 0 means no source and formats to an empty string, whatever the other two fields hold.
  EXPECT_EQ(FormatPadSource({0, 7, -1}), "");
  // What FormatPadSource writes must parse back to the same source, or saved default bindings
  // would change on loading.
  for (const PadSource& source : DefaultPadSources()) {
    EXPECT_EQ(ParsePadSource(FormatPadSource(source)), source) << FormatPadSource(source);
  }
}

}  // namespace
}  // namespace quenmark::controls
