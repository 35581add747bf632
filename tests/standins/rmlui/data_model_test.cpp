// Data models: bound variables refresh data-if, data-class-NAME and
// {{...}} at the next update; data-event-* calls the bound callbacks.
#include "rmlui_test_support.h"

namespace {

using rmlui_test::RmlFixture;

// Checks that data bindings copy C++ variables into a document only when the variable is marked
// dirty and the context is updated afterwards. Each test creates a model on the fixture's context,
// binds local variables by address, loads a document whose body names that model, and then repeats
// a cycle of change, mark dirty, update and inspect. The model has to exist before the document
// loads, because the body looks it up by name. Bound locals are read through their pointers on
// later updates, so they must stay alive as long as updates can run.
class DataModels : public RmlFixture {};

TEST_F(DataModels, BindingsFollowDirtyVariablesAndEventsCallBack) {
  // These starting values make '!a || b' false and '(a && !b) || ready' true, so the first frame
  // shows one condition of each outcome.
  bool a = true, b = false, ready = false;
  int count = 3;
  std::string label = "Play";
  int clicks = 0;
  Rml::Element* clicked_at = nullptr;
  Rml::DataModelConstructor model = context->CreateDataModel("setup");
  ASSERT_TRUE(model);
  ASSERT_TRUE(model.Bind("a", &a));
  ASSERT_TRUE(model.Bind("b", &b));
  ASSERT_TRUE(model.Bind("ready", &ready));
  ASSERT_TRUE(model.Bind("count", &count));
  ASSERT_TRUE(model.Bind("label", &label));
  ASSERT_FALSE(model.Bind("label", &label)) << "a name binds once";
  ASSERT_TRUE(model.BindEventCallback("first", [&](Rml::DataModelHandle, Rml::Event& event, const Rml::VariantList&) {
    ++clicks;
    clicked_at = event.GetCurrentElement();
  }));
  EXPECT_FALSE(context->CreateDataModel("setup")) << "one model per name";
  Rml::DataModelHandle handle = model.GetModelHandle();

  // The && is written as &amp;&amp; because the expression sits in a markup attribute and is
  // unescaped before it is evaluated.
  auto* doc = Load(R"(<rml><head><style>
    button { display: block; width: 100px; height: 20px; }
  </style></head><body data-model='setup'>
    <button id='first' data-event-click='first'><span id='label'>{{label}} ({{count}})</span></button>
    <div id='dlc' data-if='ready'>DLC</div>
    <div id='status' data-class-warning='!a || b'/>
    <div id='nested' data-if='(a &amp;&amp; !b) || ready'/>
  </body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  // Looks the text node up afresh on each call, so no pointer is held across updates.
  auto text = [&] { return static_cast<Rml::ElementText*>(doc->GetElementById("label")->GetChild(0)); };
  auto shown = [&](const char* id) { return doc->GetElementById(id)->IsVisible(); };
  EXPECT_EQ(text()->GetText(), "Play (3)");
  // The inner markup still gives the template, while the text node holds the substituted values.
  EXPECT_EQ(doc->GetElementById("label")->GetInnerRML(), "{{label}} ({{count}})");
  EXPECT_FALSE(shown("dlc"));
  EXPECT_TRUE(shown("nested"));
  EXPECT_FALSE(doc->GetElementById("status")->IsClassSet("warning"));

  // Changes show only after DirtyVariable and the next Update.
  ready = true;
  b = true;
  label = "Choose";
  context->Update();
  // The variable is already true, but nothing has been marked dirty, so the update leaves the
  // element hidden.
  EXPECT_FALSE(shown("dlc"));
  handle.DirtyVariable("ready");
  handle.DirtyVariable("b");
  handle.DirtyVariable("label");
  EXPECT_TRUE(handle.IsVariableDirty("ready"));
  // Marking dirty only queues the refresh; the old text stays until the update below, which also
  // clears the dirty flags.
  EXPECT_EQ(text()->GetText(), "Play (3)");
  context->Update();
  EXPECT_FALSE(handle.IsVariableDirty("ready"));
  EXPECT_EQ(text()->GetText(), "Choose (3)");
  EXPECT_TRUE(shown("dlc"));
  EXPECT_TRUE(doc->GetElementById("status")->IsClassSet("warning"));
  // Now a, b and ready are all true: (true && !true) || true holds through ready alone.
  EXPECT_TRUE(shown("nested"));

  a = false;
  b = false;
  ready = false;
  // Marks a, b and ready in one call, and with all three false the conditions flip: !a is true and
  // nested becomes false.
  handle.DirtyAllVariables();
  context->Update();
  EXPECT_TRUE(doc->GetElementById("status")->IsClassSet("warning")) << "!a";
  EXPECT_FALSE(shown("nested"));
  a = true;
  handle.DirtyVariable("a");
  context->Update();
  EXPECT_FALSE(doc->GetElementById("status")->IsClassSet("warning"));

  context->ProcessMouseMove(5, 5, 0);
  context->ProcessMouseButtonDown(0, 0);
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(clicks, 1);
  // The callback sees the element that carries data-event-click as the current element.
  EXPECT_EQ(clicked_at, doc->GetElementById("first"));
}

TEST_F(DataModels, TextTemplatesShowTheBoundValues) {
  // The widths measured below need a real font, so the test is skipped without one.
  if (!LoadFont("RobotoTTF/Roboto-Regular.ttf", "Roboto", 400, true)) GTEST_SKIP() << "no Roboto";
  std::string version = "";
  auto model = context->CreateDataModel("m");
  model.Bind("version", &version);
  auto* doc = Load(R"(<rml><head><style>body { font-family: Roboto; font-size: 16px; }</style></head>
    <body data-model='m'><span id='v'>{{version}}</span><span id='bad'>{{ ( }}</span></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_EQ(doc->GetElementById("v")->GetOffsetWidth(), 0.f);
  EXPECT_EQ(static_cast<Rml::ElementText*>(doc->GetElementById("bad")->GetChild(0))->GetText(), "")
      << "an expression that does not read shows nothing";
  version = "v1.2";
  model.GetModelHandle().DirtyVariable("version");
  Frame();
  EXPECT_GT(doc->GetElementById("v")->GetOffsetWidth(), 10.f);
  version = "<b>&amp;";
  model.GetModelHandle().DirtyVariable("version");
  Frame();
  auto* v = doc->GetElementById("v");
  // Parsing the value would produce a b element and turn &amp; into a single &; one text child
  // also makes the cast below valid.
  ASSERT_EQ(v->GetNumChildren(), 1) << "a value is inserted as text, never parsed";
  EXPECT_EQ(static_cast<Rml::ElementText*>(v->GetChild(0))->GetText(), "<b>&amp;");
}

}  // namespace
