// The application runner: the whole life of the windowed application in this
// process, from the settings flags to the deletion of the application object.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vantor/ui/windowed_app_context.h>

namespace vantor {

// The application factory: makes the application object on the window context.
using AppCreator = std::unique_ptr<ui::WindowedApp> (*)(ui::WindowedAppContext& app_context);

// Runs the application that `creator` makes with the argument list (element 0 the program as
// invoked) on the calling thread, which becomes the UI thread, and answers the
// exit code: the message loop's result, or 1 when start-up failed.
int RunApplication(std::vector<std::string>& arguments, AppCreator creator);

// The positional values of an application: the i-th declared option name to
// the i-th positional argument (a repeated name keeps the later value; extra
// arguments are ignored).
std::map<std::string, std::string> MapPositionalValues(const std::vector<std::string>& option_names,
                                                       const std::vector<std::string>& positional);

}  // namespace vantor

// Defined by the application unit.
vantor::AppCreator GetAppCreator();
