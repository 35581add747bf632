/*
 * Lets a holder watch an object without owning it. Object and observers share a small heap block,
 * which the object's destructor sets to null and which lives until its last user is gone. Nothing
 * here locks, so use across threads needs outside synchronisation.
 */
#pragma once
// Weak references that notice when their object is destroyed: a listener
// deriving from EnableObserverPtr is never called after its destruction.
#include <memory>

namespace Rml {

namespace detail {
struct ObserverBlock {
  void* pointer = nullptr;
};
}  // namespace detail

template <typename T>
class ObserverPtr {
 public:
  ObserverPtr() = default;
  explicit ObserverPtr(std::shared_ptr<detail::ObserverBlock> block) : block_(std::move(block)) {}
  T* get() const { return block_ ? static_cast<T*>(block_->pointer) : nullptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const ObserverPtr& other) const { return block_ == other.block_; }

 private:
  std::shared_ptr<detail::ObserverBlock> block_;
};

template <typename T>
class EnableObserverPtr {
 public:
  ObserverPtr<T> GetObserverPtr() const {
    if (!block_) {
      block_ = std::make_shared<detail::ObserverBlock>();
      block_->pointer = static_cast<T*>(const_cast<EnableObserverPtr*>(this));
    }
    return ObserverPtr<T>(block_);
  }

 protected:
  EnableObserverPtr() = default;
  // A copy starts without a block: sharing one would let the copy's destruction blank the
  // observers of the original.
  EnableObserverPtr(const EnableObserverPtr&) {}
  EnableObserverPtr& operator=(const EnableObserverPtr&) { return *this; }
  ~EnableObserverPtr() {
    if (block_) block_->pointer = nullptr;
  }

 private:
  mutable std::shared_ptr<detail::ObserverBlock> block_;
};

}  // namespace Rml
