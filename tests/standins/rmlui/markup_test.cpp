// Reading RML: head, body, entities, quotes, comments, translation of every
// text node, recovery from bad markup and the nesting bound.
#include "rmlui_test_support.h"

namespace {

using rmlui_test::RmlFixture;

// Texts beginning with "@" become "<key>" in capitals; everything is recorded.
class MarkingSystem : public Rml::SystemInterface {
 public:
  // Each string handed to the translator, in call order, including those returned unchanged.
  std::vector<std::string> inputs;
  // Strips the marker and wraps the rest, so "@quit" gives "[quit]". The return value is the
  // number of translations made, and translated is filled in on both paths.
  int TranslateString(Rml::String& translated, const Rml::String& input) override {
    inputs.push_back(input);
    if (!input.empty() && input[0] == '@') {
      translated = "[" + input.substr(1) + "]";
      return 1;
    }
    translated = input;
    return 0;
  }
};

class Markup : public RmlFixture {
 protected:
  // The fixture's SetUp calls this before Initialise, by which time the member below has been
  // constructed.
  Rml::SystemInterface* system_interface() override { return &system; }
  MarkingSystem system;
};

// Walks the tree depth first and joins the text nodes in document order. Other elements contribute
// only through their children, so a br adds nothing.
std::string TextOf(Rml::Element* e) {
  std::string out;
  for (int i = 0; i < e->GetNumChildren(); ++i) {
    Rml::Element* c = e->GetChild(i);
    if (auto* t = dynamic_cast<Rml::ElementText*>(c)) out += t->GetText();
    else out += TextOf(c);
  }
  return out;
}

TEST_F(Markup, HeadBodyEntitiesQuotesAndComments) {
  // The keys start with a slash because joining a relative href to "doc.rml", which has no
  // directory, yields "/theme.rcss".
  files.files["/theme.rcss"] = "body { color: #ff0000; } .x { width: 10px; }";
  files.files["/own.rcss"] = ".x { width: 20px; }";
  auto* doc = Load(R"(<rml><head><title>@panel</title>
      <link type="text/rcss" href="theme.rcss"/><link type='text/rcss' href='own.rcss'/>
      <style>.y { height: 3px; }</style></head>
    <body id="root" class='a b'><!-- <div id='hidden'/> -->
      <div id=one class="x y" data-n='7' flag>&lt;b&gt; &amp; &quot;q&quot; &#65;&#x42; &nbsp;</div><br/><span id='two'>@quit</span>
    </body></rml>)");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->GetTitle(), "[panel]");
  EXPECT_EQ(doc->GetTagName(), "body");
  EXPECT_TRUE(doc->IsClassSet("b"));
  // The commented-out div must not become an element, even though its markup is well formed.
  EXPECT_EQ(doc->GetElementById("hidden"), nullptr);
  auto* one = doc->GetElementById("one");
  ASSERT_NE(one, nullptr);
  // Covers named, decimal and hexadecimal references: 65 is A and hex 42 is B. The no-break space
  // comes out as its two UTF-8 bytes, C2 A0.
  EXPECT_EQ(TextOf(one), "<b> & \"q\" AB \xC2\xA0");
  // Attributes are kept from the markup as text and converted to the requested type when read.
  EXPECT_EQ(one->GetAttribute<int>("data-n", 0), 7);
  EXPECT_TRUE(one->HasAttribute("flag"));
  EXPECT_EQ(TextOf(doc->GetElementById("two")), "[quit]");
  // The stylesheets were linked in order through JoinPath: the later rule wins.
  EXPECT_NE(std::find(files.opened.begin(), files.opened.end(), "/theme.rcss"), files.opened.end());
  Frame();
  EXPECT_EQ(one->GetOffsetWidth(), 20.f);
  // The height comes from the inline style block, so linked and inline rules apply together to one
  // element.
  EXPECT_EQ(one->GetOffsetHeight(), 3.f);
}

TEST_F(Markup, EveryTextNodeIsTranslatedAtLoadAndInSetInnerRml) {
  auto* doc = Load("<rml><body><p>@a</p><p> @b </p></body></rml>");
  ASSERT_NE(doc, nullptr);
  // The translator here reacts only to a leading "@", so " @b " can only become " [b] " if the
  // surrounding white space is taken off before the call and put back afterwards.
  EXPECT_EQ(TextOf(doc), "[a] [b] ");
  doc->SetInnerRML("<span>@settings</span>plain");
  EXPECT_EQ(TextOf(doc), "[settings]plain");
  EXPECT_NE(std::find(system.inputs.begin(), system.inputs.end(), "plain"), system.inputs.end());
}

TEST_F(Markup, BadMarkupIsRecovered) {
  // Pairs of broken markup and the text that should survive. Open elements are closed at the end,
  // stray end tags are dropped, and an unfinished tag or comment swallows the rest. Unknown or
  // malformed references stay as written, while character zero becomes U+FFFD.
  struct Case {
    const char* rml;
    const char* text;
  } cases[] = {
      {"<div><span>open", "open"},
      {"a</div>b", "ab"},
      {"x < y", "x < y"},
      {"<div class='unterminated>t", ""},
      {"<p><b>bold</p>after", "boldafter"},
      {"<!-- never closed", ""},
      {"&bogus; &#xZZ; &#0;", "&bogus; &#xZZ; \xEF\xBF\xBD"},
      {"<", "<"},
      {"<div id=\"a\"></div id>", ""},
  };
  auto* doc = Load("<rml><body/></rml>");
  ASSERT_NE(doc, nullptr);
  for (auto& c : cases) {
    doc->SetInnerRML(c.rml);
    EXPECT_EQ(TextOf(doc), c.text) << c.rml;
    // Styles and lays out the recovered tree too, since a tree that reads back correctly could
    // still break a later stage.
    context->Update();
  }
}

TEST_F(Markup, NestingStopsAt256Levels) {
  std::string deep;
  // Far more levels than the bound, and none of them closed.
  for (int i = 0; i < 1000; ++i) deep += "<div>";
  deep += "leaf";
  auto* doc = Load("<rml><body>" + deep + "</body></rml>");
  ASSERT_NE(doc, nullptr);
  int depth = 0;
  // Follows first children and counts steps, including the body itself and the final text node, so
  // the result may lie slightly above 256. Without a bound it would reach about 1000.
  for (Rml::Element* e = doc; e->GetNumChildren() > 0; e = e->GetChild(0)) ++depth;
  EXPECT_LE(depth, 258);
  EXPECT_GE(depth, 250);
  // Update and Render must also cope with a tree of the greatest depth the parser lets through.
  Frame();
}

TEST_F(Markup, LookupsEncodingAndMissingDocuments) {
  auto* doc = Load("<rml><body><div id='outer'><div id='inner'/></div><div id='inner'/><p/></body></rml>");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->GetElementById(""), doc) << "the document's own id is empty";
  Rml::Element* inner = doc->GetElementById("inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetParentNode(), doc) << "breadth first finds the shallower one";
  Rml::Element* outer = doc->GetElementById("outer");
  // The search includes the element it starts from, not just its descendants.
  EXPECT_EQ(outer->GetElementById("outer"), outer);
  EXPECT_EQ(Rml::StringUtilities::EncodeRml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(context->LoadDocument("nothing.rml"), nullptr);
  Rml::SystemInterface plain;
  // JoinPath replaces the file name of the document path and keeps its directory; a path with no
  // directory gives a leading slash.
  std::string joined;
  plain.JoinPath(joined, "panel.rml", "theme.rcss");
  EXPECT_EQ(joined, "/theme.rcss");
  plain.JoinPath(joined, "menus/panel.rml", "theme.rcss");
  EXPECT_EQ(joined, "menus/theme.rcss");
}

TEST_F(Markup, ElementsMadeByCode) {
  auto* doc = Load("<rml><body><div id='list'/></body></rml>");
  ASSERT_NE(doc, nullptr);
  Rml::ElementPtr button = doc->CreateElement("button");
  button->SetAttribute("row", 3);
  button->SetAttribute("centered", true);
  button->SetAttribute("id", Rml::String("row-3"));
  button->SetInnerRML("<span class='row-label'>Label</span>");
  // Ownership moves into the list here. The returned plain pointer is what the test uses
  // afterwards, as button is empty once moved from.
  Rml::Element* added = doc->GetElementById("list")->AppendChild(std::move(button));
  EXPECT_EQ(doc->GetElementById("row-3"), added);
  EXPECT_EQ(added->GetAttribute<int>("row", -1), 3);
  EXPECT_TRUE(added->GetAttribute<bool>("centered", false));
  EXPECT_EQ(added->GetAttribute<int>("missing", -1), -1);
  EXPECT_EQ(added->GetTagName(), "button");
  EXPECT_EQ(added->GetId(), "row-3");
  EXPECT_EQ(added->GetOwnerDocument(), doc);
  EXPECT_TRUE(added->SetProperty("width", "12.500dp"));
  // A value that cannot be parsed is refused and the earlier one stays in force, as the 12.5 width
  // below confirms.
  EXPECT_FALSE(added->SetProperty("width", ""));
  Frame();
  EXPECT_NEAR(added->GetOffsetWidth(), 12.5f, 0.01f);
  // The markup is written out from the tree and not echoed: the single quotes it was set with come
  // back as double quotes.
  EXPECT_EQ(added->GetInnerRML(), "<span class=\"row-label\">Label</span>");
}

}  // namespace
