// The runtime's graphics-system plug-in slot: the object that stands for the
// console's graphics processor. The runtime's own emulated processor and the
// program's native renderer each provide one.
#pragma once

namespace vantor::system {

class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  IGraphicsSystem(const IGraphicsSystem&) = delete;
  IGraphicsSystem& operator=(const IGraphicsSystem&) = delete;

 protected:
  IGraphicsSystem() = default;
};

}  // namespace vantor::system
