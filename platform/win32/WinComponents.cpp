// SPDX-License-Identifier: MIT
#include "platform/win32/WinComponents.h"

#include "platform/win32/WinSocket.h"
#include "platform/win32/WinTimer.h"

namespace platform::win32 {

// Each call gives a fresh Winsock-based socket, owned by the caller.
std::unique_ptr<ISocket> WinComponentFactory::CreateSocket() { return std::make_unique<WinSocket>(); }

// Each call gives a fresh timer, likewise owned by the caller.
std::unique_ptr<ITimer> WinComponentFactory::CreateTimer() { return std::make_unique<WinTimer>(); }

}  // namespace platform::win32
