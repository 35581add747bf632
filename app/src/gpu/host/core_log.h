#pragma once
// The runtime's "core" log category, where the renderer host writes its
// product lines; null suppresses a line.

namespace spdlog {
class logger;
}

namespace gpu::host {

spdlog::logger* CoreLogger();

}  // namespace gpu::host
