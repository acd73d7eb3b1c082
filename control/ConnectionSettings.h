// SPDX-License-Identifier: MIT
// What a connection is made with. The control's properties hold one set; PopConnect copies it,
// and the connection it starts uses only that copy until it ends, so a property let meanwhile
// applies to the next PopConnect. A setting the connection needs is one more field here.
#pragma once

#include <cstdint>
#include <string>

#include "control/ModMirvo.h"
#include "platform/Proxy.h"

namespace mirvo {

struct ConnectionSettings {
  std::string user;
  std::string password;
  std::string popServer;
  std::int32_t popPort = 110;
  std::int16_t security = SecurityNone;
  std::string trustedCertificates;
  std::int16_t authMethod = AuthUserPass;
  platform::ProxySettings proxy;  // of the proxy properties, taken as PopConnect is called
  bool utf8Mode = false;
};

}  // namespace mirvo
