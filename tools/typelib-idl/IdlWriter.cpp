// SPDX-License-Identifier: MIT
#include "tools/typelib-idl/IdlWriter.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace typelib_idl {
namespace {

using platform::FuncDesc;
using platform::InvokeKind;
using platform::ParamDesc;
using platform::TypeDesc;
using platform::TypeKind;
using platform::VarType;

// The registry form without braces, as IDL's uuid() takes it.
std::string Uuid(const platform::Guid& g) {
  const std::string s = g.ToString();
  // Drops the first and last characters of the registry form, so "{0123…}" becomes "0123…"; this
  // assumes ToString returns at least two characters.
  return s.substr(1, s.size() - 2);
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Only a quote or backslash is escaped, so a help string with a quote becomes "a \"b\"", and
    // any other character, newlines included, is copied through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string AutomationType(VarType t) {
  switch (t) {
    case VarType::Empty: return "void";
    case VarType::Integer: return "short";
    case VarType::Long: return "long";
    case VarType::Single: return "float";
    case VarType::Boolean: return "VARIANT_BOOL";
    case VarType::String: return "BSTR";
    // Missing, and any value outside these cases, falls through to the throw; callers let the
    // exception reach main, which prints it and exits with 1.
    case VarType::Missing: break;
  }
  throw std::invalid_argument("no automation type for " + std::string(platform::TypeName(t)));
}

std::string DispId(platform::DispId id) {
  char buf[16];
  // Eight zero-padded hex digits; a negative id such as -4 is cast to unsigned and prints as
  // 0xfffffffc, and the buffer holds the 11 characters this needs.
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(id));
  return buf;
}

std::string Param(const ParamDesc& p) {
  // Optional is tested before byRef, so an optional by-reference parameter is written as a VARIANT
  // and its own type is never passed to AutomationType.
  if (p.optional) return "[in, optional] VARIANT " + p.name;
  if (p.byRef) return "[in, out] " + AutomationType(p.type) + "* " + p.name;
  return "[in] " + AutomationType(p.type) + " " + p.name;
}

std::string Func(const FuncDesc& f) {
  std::string attrs = "[id(" + DispId(f.id) + ")";
  // Only the invoke kind decides between propget, propput or a plain method, and an Empty result
  // is written as void.
  if (f.kind == InvokeKind::PropertyGet) attrs += ", propget";
  if (f.kind == InvokeKind::PropertyPut) attrs += ", propput";
  attrs += "]";
  std::string params;
  for (const ParamDesc& p : f.params) {
    if (!params.empty()) params += ", ";
    params += Param(p);
  }
  return "    " + attrs + " " + AutomationType(f.result) + " " + f.name + "(" + params + ");\n";
}

std::string Attributes(const TypeDesc& t, std::string_view extra = {}) {
  std::string out = "  [\n    uuid(" + Uuid(t.guid) + ")";
  if (!t.helpString.empty()) out += ",\n    helpstring(" + Quoted(t.helpString) + ")";
  if (t.flags & platform::TypeFlagHidden) out += ",\n    hidden";
  // TypeFlagNonExtensible stays out: it belongs to dual interfaces, and every interface here
  // is a dispatch interface (widl refuses it there).
  if (t.flags & platform::TypeFlagControl) out += ",\n    control";
  if (!extra.empty()) out += ",\n    " + std::string(extra);
  out += "\n  ]\n";
  return out;
}

std::string Interface(const TypeDesc& t) {
  std::string out = Attributes(t) + "  dispinterface " + t.name + " {\n  properties:\n  methods:\n";
  for (const FuncDesc& f : t.funcs) out += Func(f);
  out += "  };\n\n";
  return out;
}

std::string Enum(const TypeDesc& t) {
  std::string out = Attributes(t) + "  typedef enum " + t.name + " {\n";
  for (std::size_t i = 0; i < t.members.size(); ++i) {
    const auto& m = t.members[i];
    // Member help strings stay out: widl accepts no attributes on enumeration members.
    out += "    " + m.name + " = " + std::to_string(m.value);
    // Every member but the last is followed by a comma.
    out += i + 1 < t.members.size() ? ",\n" : "\n";
  }
  out += "  } " + t.name + ";\n\n";
  return out;
}

std::string CoClass(const platform::TypeLibDesc& lib, const TypeDesc& t) {
  // Both names are checked against the library before any text is written, so an unknown interface
  // throws without a partial coclass; an empty name is skipped and later leaves out its line.
  for (const std::string* name : {&t.defaultInterface, &t.defaultSource}) {
    if (!name->empty() && !lib.FindType(*name)) {
      throw std::invalid_argument("class " + t.name + " names unknown interface " + *name);
    }
  }
  std::string out = Attributes(t) + "  coclass " + t.name + " {\n";
  if (!t.defaultInterface.empty()) {
    out += "    [default] dispinterface " + t.defaultInterface + ";\n";
  }
  if (!t.defaultSource.empty()) {
    out += "    [default, source] dispinterface " + t.defaultSource + ";\n";
  }
  out += "  };\n\n";
  return out;
}

}  // namespace

std::string WriteIdl(const platform::TypeLibDesc& lib) {
  std::string out =
      "// Generated from the control's type library description; edit that, not this file.\n\n"
      "import \"oaidl.idl\";\n\n";
  out += "[\n  uuid(" + Uuid(lib.guid) + "),\n  version(" + std::to_string(lib.majorVersion) +
         "." + std::to_string(lib.minorVersion) + ")";
  if (!lib.helpString.empty()) out += ",\n  helpstring(" + Quoted(lib.helpString) + ")";
  if (!lib.helpFile.empty()) out += ",\n  helpfile(" + Quoted(lib.helpFile) + ")";
  if (lib.flags & platform::TypeFlagControl) out += ",\n  control";
  out += "\n]\nlibrary " + lib.name + "\n{\n";
  // Dispatch interfaces need IDispatch from the OLE automation library.
  bool hasStdole = false;
  // Imports are written in their own order, and only the exact name "stdole2.tlb" counts as
  // already importing IDispatch's library.
  for (const std::string& import : lib.imports) {
    out += "  importlib(" + Quoted(import) + ");\n";
    if (import == "stdole2.tlb") hasStdole = true;
  }
  // When missing, stdole2.tlb is added after the listed imports rather than replacing any of them.
  if (!hasStdole) out += "  importlib(\"stdole2.tlb\");\n";
  out += "\n";
  // Interfaces and enumerations first: a coclass may only name types declared before it.
  for (const TypeDesc& t : lib.types) {
    if (t.kind == TypeKind::Enum) out += Enum(t);
  }
  for (const TypeDesc& t : lib.types) {
    if (t.kind == TypeKind::Interface) out += Interface(t);
  }
  for (const TypeDesc& t : lib.types) {
    if (t.kind == TypeKind::CoClass) out += CoClass(lib, t);
  }
  out += "};\n";
  return out;
}

}  // namespace typelib_idl
