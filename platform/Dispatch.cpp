// SPDX-License-Identifier: MIT
#include "platform/Dispatch.h"

#include <vector>

namespace platform {

namespace {

// Coerces an argument to its declared type; an undeclared (Empty) type takes the value as it
// is. A missing argument (left out or passed as Missing) is allowed only when optional.
HResult CoerceArg(const ParamDesc* param, const Variant* arg, Variant& out) {
  const bool omitted = arg == nullptr || arg->Type() == VarType::Missing;
  if (omitted) {
    if (param && !param->optional) return DISP_E_PARAMNOTOPTIONAL;
    out = Variant::Missing();
    return S_OK;
  }
  if (!param || param->type == VarType::Empty) {
    out = arg->Deref();
    return S_OK;
  }
  return ChangeType(*arg, param->type, out);
}

}  // namespace

HResult DispatchTable::On(DispId id, InvokeKind kind, Handler handler) {
  if (!handler || !iface_.FindFunc(id, kind)) return E_INVALIDARG;
  handlers_[{id, kind}] = std::move(handler);
  return S_OK;
}

HResult DispatchTable::GetIDsOfNames(std::string_view name, DispId& id) const {
  const std::optional<DispId> found = iface_.FindId(name);
  if (!found) return DISP_E_UNKNOWNNAME;
  id = *found;
  return S_OK;
}

HResult DispatchTable::Invoke(DispId id, InvokeKind kind, std::span<Variant> args,
                              Variant* result) const {
  const FuncDesc* func = iface_.FindFunc(id, kind);
  const auto handler = handlers_.find({id, kind});
  if (!func || handler == handlers_.end()) return DISP_E_MEMBERNOTFOUND;

  // A property put declared without parameters takes its one new value with the type the
  // property reads as.
  ParamDesc putValue;
  std::span<const ParamDesc> params = func->params;
  if (kind == InvokeKind::PropertyPut && params.empty()) {
    const FuncDesc* get = iface_.FindFunc(id, InvokeKind::PropertyGet);
    putValue.type = func->result != VarType::Empty ? func->result
                    : get                          ? get->result
                                                   : VarType::Empty;
    params = std::span<const ParamDesc>(&putValue, 1);
  }

  if (args.size() > params.size()) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> values(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Variant* arg = i < args.size() ? &args[i] : nullptr;
    if (const HResult hr = CoerceArg(&params[i], arg, values[i]); Failed(hr)) return hr;
  }

  Variant out;
  const HResult ran = handler->second(values, out);
  if (Failed(ran) || !result) return ran;
  const bool hasResult = func->result != VarType::Empty && params.data() != &putValue;
  if (!hasResult) {
    *result = Variant();
    return ran;
  }
  Variant coerced;
  if (const HResult hr = ChangeType(out, func->result, coerced); Failed(hr)) return hr;
  *result = std::move(coerced);
  return ran;
}

}  // namespace platform
