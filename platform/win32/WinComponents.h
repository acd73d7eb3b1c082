// SPDX-License-Identifier: MIT
// Creates the Winsock socket and the SetTimer timer a control runs on under Windows.
#pragma once

#include <memory>

#include "platform/Socket.h"

namespace platform::win32 {

class WinComponentFactory final : public IComponentFactory {
 public:
  [[nodiscard]] std::unique_ptr<ISocket> CreateSocket() override;
  [[nodiscard]] std::unique_ptr<ITimer> CreateTimer() override;
};

}  // namespace platform::win32
