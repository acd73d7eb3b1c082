// SPDX-License-Identifier: MIT
// A control on the fake socket, timer and host of the unit tests, for the fuzz targets.
#pragma once

#include "tests/unit/ControlHarness.h"

namespace mirvo::fuzz {

struct Session {
  Session() {
    PopState = PopStateRecord{};
    Progress = ReplyProgress{};
    EnsureModuleStarted();
    control = Pop3Mail::Create(components);
    control->SetSite(&site);
  }
  ~Session() { control->Release(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  testing::FakeSocket& socket() { return *components.sockets.back(); }

  testing::Transcript transcript;
  testing::FakeComponents components{transcript};
  testing::RecordingSite site{transcript};
  Pop3Mail* control = nullptr;
};

}  // namespace mirvo::fuzz
