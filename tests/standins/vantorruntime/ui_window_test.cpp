/*
 * Runs the SDL window layer against a private X server: the work queue of the UI thread, the
 * window's life from opening to closing, and the way input reaches listeners. Tests act as the UI
 * thread, since the fixture initializes the context there, and nothing moves until they pump
 * events, drain the queue or enter the main loop. Recording listeners append to a shared log,
 * whose order is then compared with the expected one. Windows are local to a test body, so they
 * are gone before the fixture drops the context they were created from.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "vantor/ui/binds.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"
#include "xvfb_display.h"

namespace vantor::ui {
namespace {

class UiWindowTest : public ::testing::Test {
 protected:
  // The X server has to be up before the context initializes SDL. A fatal failure here makes gtest
  // skip the test body, but TearDown still runs, and resetting an empty pointer is harmless.
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    context_ = std::make_unique<SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }
  void TearDown() override { context_.reset(); }

  // Pumps SDL events and the queue until the condition holds (at most ~5 s).
  template <typename F>
  bool PumpUntil(F&& condition) {
    // The condition may be evaluated several times a round and once more at the end, so it must be
    // free of side effects. The check after pumping avoids a 10 ms sleep once the condition holds.
    for (int i = 0; i < 500 && !condition(); ++i) {
      context_->PumpEvents();
      if (!condition()) SDL_Delay(10);
    }
    return condition();
  }

  // Declared before the context so that it is destroyed after it; the display must outlast its
  // user.
  test::XvfbDisplay xvfb_;
  std::unique_ptr<SDLWindowedAppContext> context_;
};

TEST_F(UiWindowTest, WorkPostedFromThreeThreadsRunsOnTheUiThreadInPostingOrder) {
  // Held over both taking the ticket and posting the work. With the lock released in between,
  // another thread could post a later ticket first, and ticket order would no longer equal posting
  // order.
  std::mutex ticket_mutex;
  int next_ticket = 0;
  std::vector<int> ran;
  std::atomic<int> off_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard lock(ticket_mutex);
        int ticket = next_ticket++;
        // The ticket is captured by value because the work runs after this loop has moved on. The
        // vector needs no lock, as the queued work runs on one thread. A failed ASSERT leaves only
        // this thread's lambda.
        ASSERT_TRUE(context_->CallInUIThread([&, ticket] {
          if (!context_->IsInUIThread()) ++off_thread;
          ran.push_back(ticket);
        }));
      }
    });
  }
  // Joining the posters before the quitter starts puts the quit request behind all 600 pieces of
  // work. The loop below must therefore run them before it returns.
  for (auto& p : posters) p.join();
  std::thread quitter([&] { context_->CallInUIThread([&] { context_->QuitFromUIThread(); }); });
  quitter.join();
  EXPECT_EQ(context_->RunMainMessageLoop(), 0);
  EXPECT_TRUE(context_->HasQuitFromUIThread());
  ASSERT_EQ(ran.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(off_thread.load(), 0);
}

TEST_F(UiWindowTest, SignalsKeepTheirDefaultMeaning) {
  // SDL would otherwise turn them into a quit event nobody acts on.
  for (int signal_number : {SIGTERM, SIGINT}) {
    // A null new action makes sigaction a pure query, so the check does not alter the handler it
    // reads.
    struct sigaction action {};
    ASSERT_EQ(sigaction(signal_number, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal_number;
  }
}

TEST_F(UiWindowTest, CallsOnTheUiThreadRunAtOnceOrAfterTheCurrentWork) {
  std::vector<std::string> order;
  // From the UI thread, CallInUIThread runs its function in place, hence "immediate" before
  // "outer-end". The deferred call waits until "outer" has finished, yet one drain of the queue
  // still reaches it.
  context_->CallInUIThreadDeferred([&] {
    order.push_back("outer");
    context_->CallInUIThreadDeferred([&] { order.push_back("deferred"); });
    context_->CallInUIThread([&] { order.push_back("immediate"); });
    order.push_back("outer-end");
  });
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "immediate", "outer-end", "deferred"}));
}

TEST_F(UiWindowTest, SynchronousCallWaitsForTheUiThreadAndFailsOnceTheQueueIsFinal) {
  std::atomic<bool> returned{false};
  bool ran_on_ui = false;
  // The caller blocks until the UI thread has run its function, so this thread must pump before
  // joining; joining first would deadlock. The plain bool is read only after the join, while the
  // flag polled meanwhile is atomic.
  std::thread caller([&] {
    EXPECT_TRUE(context_->CallInUIThreadSynchronous([&] { ran_on_ui = context_->IsInUIThread(); }));
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(ran_on_ui);

  // Passing true makes the queue final after this drain. Later calls must return false at once:
  // the late thread is joined without any pumping, so a call that waited would hang the test.
  context_->ExecutePendingFunctionsFromUIThread(true);
  std::thread late([&] { EXPECT_FALSE(context_->CallInUIThreadSynchronous([] {})); });
  late.join();
  EXPECT_FALSE(context_->CallInUIThreadDeferred([] {}));
}

// The log is borrowed and shared, so it must outlive the listeners. The tag tells whose callback
// ran, which makes the order between listeners visible.
struct RecordingListener : WindowListener {
  explicit RecordingListener(std::vector<std::string>* log, std::string tag) : log(log), tag(std::move(tag)) {}
  void OnOpened(UISetupEvent&) override { log->push_back(tag + ":opened"); }
  void OnClosing(UIEvent&) override { log->push_back(tag + ":closing"); }
  bool OnCloseRequest(UIEvent&) override {
    log->push_back(tag + ":close-request");
    return allow_close;
  }
  void OnClosed(UISetupEvent&) override { log->push_back(tag + ":closed"); }
  std::vector<std::string>* log;
  std::string tag;
  bool allow_close = true;
};

// Imitates the user closing the window; the window ID routes the event. SDL_PushEvent returns 1
// when the event is queued, 0 when it is filtered out and a negative value on error.
void PushCloseEvent(Window& window) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = window.sdl_window_id();
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

TEST_F(UiWindowTest, UserCloseAsksEveryListenerFirstAndClosesOnlyWhenAllAgree) {
  auto window = Window::Create(*context_, "quenmark", 1280, 720);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->phase(), Window::Phase::kNotOpened);
  std::vector<std::string> log;
  RecordingListener first(&log, "a");
  RecordingListener second(&log, "b");
  window->AddListener(&first);
  window->AddListener(&second);
  ASSERT_TRUE(window->Open());
  EXPECT_EQ(window->phase(), Window::Phase::kOpen);
  EXPECT_EQ(window->GetActualPhysicalWidth(), 1280u);
  EXPECT_EQ(window->GetActualPhysicalHeight(), 720u);
  EXPECT_EQ(window->GetDpi(), Window::kDefaultDpi);
  auto handle = window->native_handle();
  EXPECT_EQ(handle.kind, NativeWindowHandle::Kind::kX11);
  EXPECT_NE(handle.display, nullptr);
  EXPECT_NE(handle.window, 0u);

  // The first listener refuses: nobody else is asked and the window stays.
  log.clear();
  first.allow_close = false;
  PushCloseEvent(*window);
  ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
  // One more pump gives a wrongly forwarded request or a late close the chance to show up before
  // the log is compared.
  context_->PumpEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"a:close-request"}));
  EXPECT_EQ(window->phase(), Window::Phase::kOpen);

  log.clear();
  first.allow_close = true;
  // A close requested by the program asks the listeners just as the user's does. Each stage goes
  // through all listeners before the next begins, so both have agreed before "a:closing".
  window->RequestClose();
  ASSERT_TRUE(PumpUntil([&] { return window->phase() == Window::Phase::kClosed; }));
  EXPECT_EQ(log, (std::vector<std::string>{"a:close-request", "b:close-request", "a:closing", "b:closing",
                                           "a:closed", "b:closed"}));
}

TEST_F(UiWindowTest, TitleAndFullscreenFollowTheCalls) {
  auto window = Window::Create(*context_, "first", 640, 360);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Open());
  window->SetTitle("quenmark [v1]");
  EXPECT_EQ(window->title(), "quenmark [v1]");
  EXPECT_STREQ(SDL_GetWindowTitle(window->sdl_window()), "quenmark [v1]");
  window->SetFullscreen(true);
  EXPECT_TRUE(window->IsFullscreen());
  // SDL_WINDOW_FULLSCREEN_DESKTOP is made of more than one bit. This check passes if any of them
  // is set, while the one after leaving fullscreen needs all of them cleared.
  EXPECT_NE(SDL_GetWindowFlags(window->sdl_window()) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  window->SetFullscreen(false);
  EXPECT_EQ(SDL_GetWindowFlags(window->sdl_window()) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
}

// Setting handled is what stops the event from going on to listeners of lower order; the key is
// logged first either way.
struct KeyRecorder : WindowInputListener {
  KeyRecorder(std::vector<std::string>* log, std::string tag, bool consume)
      : log(log), tag(std::move(tag)), consume(consume) {}
  void OnKeyDown(KeyEvent& e) override {
    log->push_back(tag + ":" + VirtualKeyToString(e.virtual_key));
    if (consume) e.handled = true;
  }
  std::vector<std::string>* log;
  std::string tag;
  bool consume;
};

TEST_F(UiWindowTest, InputListenersRunFromTheHighestOrderUntilOneConsumes) {
  auto window = Window::Create(*context_, "keys", 320, 200);
  ASSERT_NE(window, nullptr);
  std::vector<std::string> log;
  KeyRecorder frame(&log, "frame", false);
  KeyRecorder menu(&log, "menu", true);
  KeyRecorder shortcuts(&log, "shortcuts", false);
  window->AddInputListener(&frame, 0);
  // The casts wrap to the top of the unsigned range: -1 becomes the largest order and -2 the one
  // below it. Shortcuts therefore run first, the menu second, and the frame with order 0 last.
  window->AddInputListener(&menu, static_cast<uint64_t>(-2));
  window->AddInputListener(&shortcuts, static_cast<uint64_t>(-1));
  // The event goes straight to the window's handler, so this test needs neither an open window nor
  // a pumped queue.
  KeyEvent e(window.get(), VirtualKey::kF1, 1, false, false, false, false, false);
  window->OnKeyDown(e);
  EXPECT_TRUE(e.handled);
  EXPECT_EQ(log, (std::vector<std::string>{"shortcuts:F1", "menu:F1"}));

  log.clear();
  window->RemoveInputListener(&menu);
  KeyEvent again(window.get(), VirtualKey::kF1, 1, false, false, false, false, false);
  window->OnKeyDown(again);
  EXPECT_FALSE(again.handled);
  EXPECT_EQ(log, (std::vector<std::string>{"shortcuts:F1", "frame:F1"}));
}

TEST_F(UiWindowTest, SdlKeyEventsArriveWithVirtualKeysAndModifiers) {
  auto window = Window::Create(*context_, "keys", 320, 200);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Open());
  struct Last : WindowInputListener {
    // Events are copied because the reference is only good during the callback, while the checks
    // run after pumping.
    void OnKeyDown(KeyEvent& e) override { events.push_back(e); }
    std::vector<KeyEvent> events;
  } last;
  window->AddInputListener(&last, 0);
  SDL_Event event{};
  event.type = SDL_KEYDOWN;
  event.key.windowID = window->sdl_window_id();
  event.key.keysym.scancode = SDL_SCANCODE_F4;
  event.key.keysym.sym = SDLK_F4;
  event.key.keysym.mod = KMOD_LALT;
  // SDL copies the event into its queue, so the same struct can be changed and pushed again. The
  // second push sets repeat, which must arrive as prev_state.
  ASSERT_EQ(SDL_PushEvent(&event), 1);
  event.key.keysym.scancode = SDL_SCANCODE_GRAVE;
  event.key.keysym.sym = SDLK_BACKQUOTE;
  event.key.keysym.mod = 0;
  event.key.repeat = 1;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
  ASSERT_TRUE(PumpUntil([&] { return last.events.size() >= 2; }));
  EXPECT_EQ(last.events[0].virtual_key, VirtualKey::kF4);
  EXPECT_TRUE(last.events[0].alt);
  EXPECT_FALSE(last.events[0].prev_state);
  EXPECT_EQ(last.events[1].virtual_key, VirtualKey::kOem3);
  EXPECT_TRUE(last.events[1].prev_state);
  EXPECT_EQ(last.events[1].window, window.get());
}

}  // namespace
}  // namespace vantor::ui
