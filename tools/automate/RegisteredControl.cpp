// SPDX-License-Identifier: MIT
#include "platform/Loader.h"
#include "tools/automate/Interpreter.h"

namespace automate {

// CreateObject fills both the raw pointer and out.clsid. When the type library cannot be loaded,
// the control is released, so a failure leaves no control behind.
platform::HResult CreateRegisteredControl(std::string_view progId, CreatedControl& out) {
  platform::IControl* raw = nullptr;
  platform::HResult hr = platform::CreateObject(progId, raw, out.clsid);
  if (platform::Failed(hr)) return hr;
  out.control = platform::Ref<platform::IControl>::Adopt(raw);
  hr = platform::LoadTypeLibOfClass(out.clsid, out.typeLib);
  if (platform::Failed(hr)) out.control.reset();
  return hr;
}

}  // namespace automate
