// Events: bubbling and capture, clicks, focus and blur, keyboard navigation,
// modal documents and listener lifetimes.
#include "rmlui_test_support.h"

namespace {

using rmlui_test::RmlFixture;

// Drives mouse and keyboard input through the context and checks which listeners hear of it, in
// what order and in which phase. Tests load a document, run a frame so that layout exists for hit
// testing, attach listeners, send input and compare what was recorded. The recorder logs an event
// before it stops it, so a stopped event still counts where it was stopped. Listeners are locals
// while documents belong to the longer-lived context, so several tests detach them before
// returning.
struct Recorder : Rml::EventListener {
  // Copies the fields out of the event, since the event itself does not outlast its dispatch.
  struct Seen {
    std::string type;
    Rml::Element* target;
    Rml::Element* current;
    Rml::EventPhase phase;
    int key;
  };
  std::vector<Seen> seen;
  bool stop = false;
  bool stop_immediate = false;
  int detached = 0;
  void ProcessEvent(Rml::Event& e) override {
    // Events without a key, such as clicks, record 0 here.
    seen.push_back({e.GetType(), e.GetTargetElement(), e.GetCurrentElement(), e.GetPhase(),
                    e.GetParameter<int>("key_identifier", 0)});
    if (stop) e.StopPropagation();
    if (stop_immediate) e.StopImmediatePropagation();
  }
  // Runs once per registration, so a recorder added for two event types counts two.
  void OnDetach(Rml::Element*) override { ++detached; }
  int Count(const std::string& type) const {
    return int(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type; }));
  }
};

// With b2 not displayed, the other buttons stack at 20px each: b1 from 0, b3 from 20, b4 from 40
// and b5 from 60. The tests' fixed mouse positions depend on this layout.
constexpr const char* kButtons = R"(<rml><head><style>
  button { display: block; width: 100px; height: 20px; nav: vertical; }
  .gone { display: none; }
</style></head><body>
  <button id='b1'><span id='label'>One</span></button>
  <button id='b2' class='gone'/>
  <button id='b3' disabled/>
  <button id='b4'/>
  <button id='b5' style='focus: none'/>
</body></rml>)";

class Events : public RmlFixture {
 protected:
  void SetUp() override {
    RmlFixture::SetUp();
    // The label span needs glyphs to have an area the mouse can hit; skipping in SetUp keeps the
    // test body from running.
    if (!LoadFont("RobotoTTF/Roboto-Regular.ttf", "Roboto", 400, true)) GTEST_SKIP() << "no Roboto";
  }
  // The move comes first because press and release carry no position and act on whatever is under
  // the mouse.
  void Click(int x, int y) {
    context->ProcessMouseMove(x, y, 0);
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
  }
};

TEST_F(Events, ClickOnASpanBubblesToTheDocumentUntilStopped) {
  auto* doc = Load(kButtons);
  ASSERT_NE(doc, nullptr);
  Frame();
  Recorder at_document, at_button;
  doc->AddEventListener("click", &at_document);
  doc->GetElementById("b1")->AddEventListener("click", &at_button);
  Rml::Element* span = doc->GetElementById("label");
  // Two pixels inside the span's corner, so the span rather than the button is the target.
  Click(int(span->GetAbsoluteLeft()) + 2, int(span->GetAbsoluteTop()) + 2);
  ASSERT_EQ(at_document.Count("click"), 1);
  EXPECT_EQ(at_document.seen[0].target, span);
  EXPECT_EQ(at_document.seen[0].current, doc);
  EXPECT_EQ(at_document.seen[0].phase, Rml::EventPhase::Bubble);
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b1")) << "mousedown focuses the button";

  at_button.stop = true;
  Click(int(span->GetAbsoluteLeft()) + 2, int(span->GetAbsoluteTop()) + 2);
  EXPECT_EQ(at_button.Count("click"), 2);
  EXPECT_EQ(at_document.Count("click"), 1) << "StopPropagation at the button";

  // A press on one element and a release over another is no click.
  context->ProcessMouseMove(5, 5, 0);
  context->ProcessMouseButtonDown(0, 0);
  // The press was on b1; y 75 lies within b5, which covers 60 to 80.
  context->ProcessMouseMove(5, 75, 0);
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(at_button.Count("click"), 2);
  doc->RemoveEventListener("click", &at_document);
  doc->GetElementById("b1")->RemoveEventListener("click", &at_button);
}

TEST_F(Events, FocusReachesOnlyCaptureListenersOfTheDocument) {
  auto* doc = Load(kButtons);
  ASSERT_NE(doc, nullptr);
  Frame();
  Rml::Element* b1 = doc->GetElementById("b1");
  // Focus is set before the listeners are added, so this first focus is not recorded.
  ASSERT_TRUE(b1->Focus());
  Recorder capture, bubble, target;
  // The third argument selects the capture phase, which passes the document on the way down to the
  // target.
  doc->AddEventListener("focus", &capture, true);
  doc->AddEventListener("focus", &bubble, false);
  doc->AddEventListener("blur", &capture, true);
  doc->AddEventListener("blur", &bubble, false);
  Rml::Element* b4 = doc->GetElementById("b4");
  b4->AddEventListener("focus", &target);
  ASSERT_TRUE(b4->Focus());
  // Moving focus from b1 to b4 gives exactly two events, the blur of the old element before the
  // focus of the new one.
  ASSERT_EQ(capture.seen.size(), 2u);
  EXPECT_EQ(capture.seen[0].type, "blur");
  EXPECT_EQ(capture.seen[0].target, b1);
  EXPECT_EQ(capture.seen[1].type, "focus");
  EXPECT_EQ(capture.seen[1].phase, Rml::EventPhase::Capture);
  EXPECT_EQ(capture.seen[1].target, b4);
  EXPECT_TRUE(bubble.seen.empty()) << "focus and blur do not bubble";
  ASSERT_EQ(target.Count("focus"), 1);
  EXPECT_EQ(target.seen[0].phase, Rml::EventPhase::Target);
  // Not displayed, focus: none and disabled elements refuse the focus.
  for (const char* id : {"b2", "b3", "b5"}) EXPECT_FALSE(doc->GetElementById(id)->Focus()) << id;
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b4"));
}

TEST_F(Events, DownSkipsHiddenAndDisabledButtonsAndReturnClicks) {
  auto* doc = Load(kButtons);
  ASSERT_NE(doc, nullptr);
  Frame();
  Recorder clicks;
  doc->AddEventListener("click", &clicks);
  ASSERT_TRUE(doc->GetElementById("b1")->Focus());
  context->ProcessKeyDown(Rml::Input::KI_DOWN, 0);
  // One press passes over b2, which is not displayed, and b3, which is disabled.
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b4"));
  EXPECT_TRUE(doc->GetElementById("b4")->IsPseudoClassSet("focus-visible"));
  context->ProcessKeyDown(Rml::Input::KI_DOWN, 0);
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b4")) << "b5 has focus: none; nothing after it";
  context->ProcessKeyDown(Rml::Input::KI_UP, 0);
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b1"));
  // Return produces a click on the focused element, which bubbles up to the document's listener.
  context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
  ASSERT_EQ(clicks.Count("click"), 1);
  EXPECT_EQ(clicks.seen[0].target, doc->GetElementById("b1"));
  // A stopped keydown does not navigate.
  Recorder stopper;
  // The listener on b1 stops the event there, and that also suppresses the default navigation, so
  // focus stays put.
  stopper.stop = true;
  doc->GetElementById("b1")->AddEventListener("keydown", &stopper);
  context->ProcessKeyDown(Rml::Input::KI_DOWN, 0);
  EXPECT_EQ(context->GetFocusElement(), doc->GetElementById("b1"));
  ASSERT_EQ(stopper.Count("keydown"), 1);
  EXPECT_EQ(stopper.seen[0].key, int(Rml::Input::KI_DOWN));
  doc->GetElementById("b1")->RemoveEventListener("keydown", &stopper);
  doc->RemoveEventListener("click", &clicks);
}

TEST_F(Events, AModalDocumentTakesEveryEvent) {
  auto* below = Load(kButtons, "below.rml");
  // The markup must be in the fixture's file map before LoadDocument asks for it by name.
  files.files["dialog.rml"] = R"(<rml><body><button id='ok' style='position: absolute; left: 500px; top: 500px;
      width: 50px; height: 20px'/></body></rml>)";
  auto* dialog = context->LoadDocument("dialog.rml");
  ASSERT_TRUE(below && dialog);
  Frame();
  Recorder below_events, dialog_events;
  for (const char* type : {"click", "mousedown", "mouseover", "keydown"}) {
    below->AddEventListener(type, &below_events);
    dialog->AddEventListener(type, &dialog_events);
  }
  // Puts focus in the lower document first, so the later keydown would land there if the modal did
  // not take it over.
  ASSERT_TRUE(below->GetElementById("b1")->Focus());
  dialog->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  EXPECT_TRUE(dialog->IsModal());
  Frame();
  // This point is over b1 of the lower document and far from the dialog's button at 500, 500.
  Click(5, 5);
  context->ProcessKeyDown(Rml::Input::KI_ESCAPE, 0);
  EXPECT_TRUE(below_events.seen.empty());
  ASSERT_EQ(dialog_events.Count("keydown"), 1);
  EXPECT_EQ(dialog_events.seen.back().key, 81);
  // Inside the dialog's button, which spans 500 to 550 across and 500 to 520 down.
  Click(510, 505);
  EXPECT_EQ(dialog_events.Count("click"), 1);
  dialog->Hide();
  Frame();
  // The same point as before now reaches the lower document, since hiding the dialog ends its hold
  // on input.
  Click(5, 5);
  EXPECT_EQ(below_events.Count("click"), 1);
  for (const char* type : {"click", "mousedown", "mouseover", "keydown"}) below->RemoveEventListener(type, &below_events);
}

TEST_F(Events, HoverChainAndListenerLifetimes) {
  auto* doc = Load(kButtons);
  ASSERT_NE(doc, nullptr);
  Frame();
  Recorder hover;
  doc->AddEventListener("mouseover", &hover);
  doc->AddEventListener("mouseout", &hover);
  context->ProcessMouseMove(5, 5, 0);
  EXPECT_EQ(context->GetHoverElement(), doc->GetElementById("label"));
  EXPECT_TRUE(doc->GetElementById("b1")->IsPseudoClassSet("hover"));
  context->ProcessMouseMove(5, 65, 0);
  EXPECT_FALSE(doc->GetElementById("b1")->IsPseudoClassSet("hover"));
  // One mouseover from entering the label and one from entering the lower button; the single
  // mouseout is from leaving the label.
  EXPECT_EQ(hover.Count("mouseover"), 2);
  EXPECT_EQ(hover.Count("mouseout"), 1);
  {
    Recorder short_lived;
    doc->GetElementById("b4")->AddEventListener("click", &short_lived);
  }  // destroyed while still added: never called
  Recorder after;
  doc->AddEventListener("click", &after);
  Click(5, 65);
  EXPECT_EQ(after.Count("click"), 1);
  // Closing detaches at once and frees at the next update.
  int documents = context->GetNumDocuments();
  doc->Close();
  EXPECT_EQ(context->GetNumDocuments(), documents - 1);
  EXPECT_EQ(after.detached, 0);
  context->Update();
  EXPECT_EQ(after.detached, 1);
  // The recorder was added for both mouseover and mouseout, so it is detached twice.
  EXPECT_EQ(hover.detached, 2);
  EXPECT_EQ(context->GetHoverElement(), nullptr);
}

TEST_F(Events, SetInnerRmlInsideAListenerIsSafe) {
  auto* doc = Load(kButtons);
  ASSERT_NE(doc, nullptr);
  Frame();
  // Replaces the document's content from inside a click on b1, removing the very element whose
  // event is being dispatched.
  struct Rebuilder : Rml::EventListener {
    Rml::ElementDocument* doc;
    int calls = 0;
    void ProcessEvent(Rml::Event&) override {
      ++calls;
      doc->SetInnerRML("<button id='fresh'/>");
    }
  } rebuilder;
  // Must be set before any click, because the pointer has no initial value.
  rebuilder.doc = doc;
  doc->GetElementById("b1")->AddEventListener("click", &rebuilder);
  Click(5, 5);
  EXPECT_EQ(rebuilder.calls, 1);
  Frame();
  // After the next frame the new button can be found and the old one is gone from the tree.
  EXPECT_NE(doc->GetElementById("fresh"), nullptr);
  EXPECT_EQ(doc->GetElementById("b1"), nullptr);
}

}  // namespace
