// SPDX-License-Identifier: MIT
#include "platform/QtComponents.h"

#include "platform/QtSocket.h"
#include "platform/QtTimer.h"

namespace platform {

// Each call makes a new socket, owned by the caller alone.
std::unique_ptr<ISocket> QtComponentFactory::CreateSocket() { return std::make_unique<QtSocket>(); }

// Likewise, each call makes a new timer for the caller.
std::unique_ptr<ITimer> QtComponentFactory::CreateTimer() { return std::make_unique<QtTimer>(); }

}  // namespace platform
