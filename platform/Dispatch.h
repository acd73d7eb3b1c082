// SPDX-License-Identifier: MIT
// Late-bound dispatch on a table built from a type library's interface description: names,
// dispatch identifiers and parameter types come from the description, so they live in one
// place. Arguments are coerced to the declared types before a member runs.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "platform/Com.h"
#include "platform/TypeLib.h"
#include "platform/Variant.h"

namespace platform {

class DispatchTable {
 public:
  // `args` holds one value per declared parameter, each already of the declared type (never a
  // reference); an omitted optional parameter is Missing. `result` starts Empty; a member
  // with a declared result sets it (it is coerced to the declared type afterwards).
  using Handler = std::function<HResult(std::span<const Variant> args, Variant& result)>;

  // `iface` must outlive the table.
  explicit DispatchTable(const TypeDesc& iface) : iface_(iface) {}

  // Binds a member; the member must be declared in the interface (else E_INVALIDARG).
  [[nodiscard]] HResult On(DispId id, InvokeKind kind, Handler handler);

  [[nodiscard]] HResult GetIDsOfNames(std::string_view name, DispId& id) const;

  // Checks the member (DISP_E_MEMBERNOTFOUND), the argument count (DISP_E_BADPARAMCOUNT for
  // too many, DISP_E_PARAMNOTOPTIONAL for a missing required one), coerces each argument
  // (a failed coercion fails the call before the member runs), runs the member and coerces
  // its result into `*result` when `result` is not null.
  [[nodiscard]] HResult Invoke(DispId id, InvokeKind kind, std::span<Variant> args,
                               Variant* result) const;

  [[nodiscard]] const TypeDesc& Interface() const { return iface_; }

 private:
  const TypeDesc& iface_;
  std::map<std::pair<DispId, InvokeKind>, Handler> handlers_;
};

}  // namespace platform
