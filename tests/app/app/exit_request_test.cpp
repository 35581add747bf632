// The application's exit request in this process, without a title: under the
// native renderer it is latched once, clears the overlay's callbacks at once
// and finishes after the current event; without it nothing is latched.
#include <gtest/gtest.h>

#include <vantor/ui/windowed_app_context.h>

#include "app/quenmark_app.h"
#include "controls/shared_flags.h"
#include "gpu/host/native_switch.h"
#include "gpu/ui/layer.h"
#include "xvfb_display.h"

namespace quenmark {
namespace {

TEST(ExitRequest, LatchedOnceUnderTheNativeRendererAndFinishedAfterTheEvent) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  vantor::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  gpu::ui::Layer& layer = gpu::ui::Layer::Instance();
  int draws = 0;

  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native renderer" : "runtime's renderer");
    // (An application started earlier in this process may have left it on.)
    if (native) {
      gpu::host::SwitchNativeRendererOn();
    } else {
      gpu::host::ResetNativeRendererSwitch();
    }
    QuenmarkApp app(context);
    layer.SetDrawCallback([&draws] { ++draws; });
    layer.SetPresentCallback([] {});
    MenuOwnsInput.store(false);
    app.RequestExit();
    app.RequestExit();
    EXPECT_EQ(app.exit_requested(), native);
    // The menus stop drawing into the overlay at the request itself.
    EXPECT_EQ(layer.HasDrawCallback(), !native);
    EXPECT_EQ(layer.HasPresentCallback(), !native);
    EXPECT_FALSE(MenuOwnsInput.load()) << "the exit finished inside the request";
    context.ExecutePendingFunctionsFromUIThread();
    EXPECT_EQ(MenuOwnsInput.load(), native);
    // A third request after the finish does not finish again.
    MenuOwnsInput.store(false);
    app.RequestExit();
    context.ExecutePendingFunctionsFromUIThread();
    EXPECT_FALSE(MenuOwnsInput.load());
    layer.SetDrawCallback({});
    layer.SetPresentCallback({});
  }
  gpu::host::ResetNativeRendererSwitch();
  MenuOwnsInput.store(false);
  EXPECT_EQ(draws, 0);
}

}  // namespace
}  // namespace quenmark
