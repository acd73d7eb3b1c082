// SPDX-License-Identifier: MIT
// The test control's type library description, plain C++: the IDL generator is built from it
// for the build machine.
#include "tests/windows/com_fixture_control.h"

namespace com_fixture {
namespace {

using platform::FuncDesc;
using platform::InvokeKind;
using platform::ParamDesc;
using platform::TypeDesc;
using platform::TypeKind;
using platform::VarType;

// Property adds a get entry and, unless readOnly is set, a put entry with the same name and
// identifier. The put takes one parameter, "value", of the property's type and returns Empty.
// LastText and LastCount get only the get entry, so the host test expects DISP_E_MEMBERNOTFOUND
// when it puts to them.
void Property(std::vector<FuncDesc>& f, const char* name, platform::DispId id, VarType type,
              bool readOnly = false) {
  f.push_back(FuncDesc{name, id, InvokeKind::PropertyGet, {}, type});
  if (!readOnly) {
    f.push_back(FuncDesc{name, id, InvokeKind::PropertyPut, {ParamDesc{"value", type}},
                         VarType::Empty});
  }
}

// The major and minor versions 2 and 1 reappear as the registered Version "2.1", and
// LoadRegTypeLib in the host test asks for that same version.
platform::TypeLibDesc Build() {
  platform::TypeLibDesc lib;
  lib.name = "ComFixture";
  lib.guid = kLibId;
  lib.majorVersion = 2;
  lib.minorVersion = 1;
  lib.helpString = "COM server test control";
  lib.flags = platform::TypeFlagControl;
  lib.imports = {"stdole2.tlb"};

  TypeDesc iface;
  iface.name = "_Probe";
  iface.guid = kIid;
  iface.flags = platform::TypeFlagDual | platform::TypeFlagHidden |
                platform::TypeFlagNonExtensible;
  auto& f = iface.funcs;
  Property(f, "Text", dispid::Text, VarType::String);
  Property(f, "Count", dispid::Count, VarType::Long);
  Property(f, "Small", dispid::Small, VarType::Integer);
  Property(f, "Flag", dispid::Flag, VarType::Boolean);
  Property(f, "Secret", dispid::Secret, VarType::String);
  // The trailing false, true on Times goes with its being optional: when Times is left out,
  // Probe's Add handler receives a Missing variant and uses 1.
  f.push_back(FuncDesc{"Add", dispid::Add, InvokeKind::Method,
                       {ParamDesc{"Amount", VarType::Long}, ParamDesc{"Times", VarType::Integer, false, true}},
                       VarType::Long});
  f.push_back(FuncDesc{"Ping", dispid::Ping, InvokeKind::Method,
                       {ParamDesc{"Note", VarType::String}}, VarType::Empty});
  Property(f, "LastText", dispid::LastText, VarType::String, true);
  Property(f, "LastCount", dispid::LastCount, VarType::Integer, true);
  f.push_back(FuncDesc{"Fail", dispid::Fail, InvokeKind::Method, {}, VarType::Empty});

  TypeDesc events;
  events.name = "__Probe";
  events.guid = kEventIid;
  events.flags = platform::TypeFlagDispatchOnly | platform::TypeFlagHidden;
  // The event parameters carry true, false, and the host test reads both back as VT_PTR, to BSTR
  // and I2 respectively. kPinged must match the identifier that Probe raises.
  events.funcs.push_back(FuncDesc{"Pinged", kPinged, InvokeKind::Method,
                                  {ParamDesc{"Text", VarType::String, true, false},
                                   ParamDesc{"Count", VarType::Integer, true, false}},
                                  VarType::Empty});

  TypeDesc kinds;
  kinds.kind = TypeKind::Enum;
  kinds.name = "ProbeKind";
  kinds.guid = kEnumId;
  kinds.members = {{"ProbeNone", 0, ""}, {"ProbeLoud", 2, "loud"}};

  TypeDesc coclass;
  coclass.kind = TypeKind::CoClass;
  coclass.name = "Probe";
  coclass.guid = kClsid;
  coclass.flags = platform::TypeFlagControl;
  // The default interface and default source name the types above by their names, so they must
  // stay equal to iface.name and events.name.
  coclass.defaultInterface = "_Probe";
  coclass.defaultSource = "__Probe";

  lib.types = {iface, coclass, events, kinds};
  return lib;
}

}  // namespace

// The library is built once, on the first call, and shared. Probe's dispatch table and the
// ServedClass description both read this same object.
const platform::TypeLibDesc& TypeLib() {
  static const platform::TypeLibDesc lib = Build();
  return lib;
}

}  // namespace com_fixture
