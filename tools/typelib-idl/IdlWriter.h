// SPDX-License-Identifier: MIT
// Writes a type library description as IDL for widl/MIDL, so that the Windows type library is
// compiled from the same description the control dispatches on.
#pragma once

#include <string>

#include "platform/TypeLib.h"

namespace typelib_idl {

// The IDL of `lib`: a library block importing its imports, each interface as a dispatch
// interface (late-bound hosts call every member through IDispatch::Invoke), each enumeration
// as a typedef, each class as a coclass with its [default] interface and [default, source]
// event interface. By-reference parameters are [in, out] pointers; optional parameters are
// [in, optional] VARIANTs (the host passes them as missing when left out).
[[nodiscard]] std::string WriteIdl(const platform::TypeLibDesc& lib);

}  // namespace typelib_idl
