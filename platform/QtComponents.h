// SPDX-License-Identifier: MIT
// Creates the Qt socket and timer a control runs on.
#pragma once

#include <memory>

#include "platform/Socket.h"

namespace platform {

class QtComponentFactory final : public IComponentFactory {
 public:
  [[nodiscard]] std::unique_ptr<ISocket> CreateSocket() override;
  [[nodiscard]] std::unique_ptr<ITimer> CreateTimer() override;
};

}  // namespace platform
