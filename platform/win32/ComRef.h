// SPDX-License-Identifier: MIT
// Holds one reference to a COM object and gives it back when it goes: the hosts' counterpart
// of the control's own Ref, for the system's interfaces.
#pragma once

namespace platform::win32 {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For a call that hands out a reference: what was held is given back first.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace platform::win32
