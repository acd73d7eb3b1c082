// SPDX-License-Identifier: MIT
// GUIDs for the Windows test hosts: ours as Windows takes them, and as the registry writes them.
#pragma once

#include <objbase.h>

#include <cstring>
#include <string>

#include "platform/Com.h"

namespace com_guid {

inline GUID ToGuid(const platform::Guid& g) {
  GUID out;
  const auto bytes = g.Bytes();
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
inline std::wstring GuidText(const GUID& g) {
  wchar_t buf[64];
  StringFromGUID2(g, buf, 64);
  return buf;
}

}  // namespace com_guid
