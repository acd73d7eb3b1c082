// SPDX-License-Identifier: MIT
// The entry points every component library exports with C linkage, and their types as the
// loader sees them.
#pragma once

#include <cstddef>

#include "platform/Com.h"

extern "C" {
using DllRegisterServerFn = platform::HResult (*)();
using DllUnregisterServerFn = platform::HResult (*)();
// Hands out the class factory of `clsid` with one reference, or CLASS_E_CLASSNOTAVAILABLE.
using DllGetClassObjectFn = platform::HResult (*)(const platform::Guid* clsid,
                                                  platform::IClassFactory** factory);
// S_OK when no object and no lock remain, else S_FALSE.
using DllCanUnloadNowFn = platform::HResult (*)();
// The bytes of resource (type, number) of the library; they live as long as the library.
using AutomationGetResourceFn = platform::HResult (*)(const char* type, int number,
                                                      const void** data, std::size_t* size);
}
