// SPDX-License-Identifier: MIT
// A type library as data: the interfaces, members, dispatch identifiers and parameter types
// of a component library, serialised into one of its resources so hosts can read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Com.h"
#include "platform/Variant.h"

namespace platform {

struct ParamDesc {
  std::string name;
  VarType type = VarType::Empty;
  bool byRef = false;
  bool optional = false;

  friend bool operator==(const ParamDesc&, const ParamDesc&) = default;
};

struct FuncDesc {
  std::string name;
  DispId id = 0;
  InvokeKind kind = InvokeKind::Method;
  std::vector<ParamDesc> params;
  VarType result = VarType::Empty;  // Empty: no result

  friend bool operator==(const FuncDesc&, const FuncDesc&) = default;
};

struct EnumMember {
  std::string name;
  std::int32_t value = 0;
  std::string helpString;

  friend bool operator==(const EnumMember&, const EnumMember&) = default;
};

enum TypeFlags : std::uint32_t {
  TypeFlagNone = 0,
  TypeFlagHidden = 1u << 0,
  TypeFlagDual = 1u << 1,
  TypeFlagNonExtensible = 1u << 2,
  TypeFlagDispatchOnly = 1u << 3,
  TypeFlagControl = 1u << 4,
};

enum class TypeKind : std::uint8_t { Interface, CoClass, Enum };

// One type of the library. Which fields matter depends on `kind`:
// Interface: funcs (a dispatch interface or an event interface);
// CoClass: defaultInterface and defaultSource (names of interfaces of this library);
// Enum: members.
struct TypeDesc {
  TypeKind kind = TypeKind::Interface;
  std::string name;
  Guid guid;
  std::uint32_t flags = TypeFlagNone;
  std::string helpString;
  std::vector<FuncDesc> funcs;
  std::string defaultInterface;
  std::string defaultSource;
  std::vector<EnumMember> members;

  friend bool operator==(const TypeDesc&, const TypeDesc&) = default;

  // The member with this identifier and kind, or null.
  [[nodiscard]] const FuncDesc* FindFunc(DispId id, InvokeKind kind) const;
  // The identifier of a member by name, case-insensitively (automation names are).
  [[nodiscard]] std::optional<DispId> FindId(std::string_view name) const;
};

struct TypeLibDesc {
  std::string name;
  Guid guid;
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
  std::string helpString;
  std::string helpFile;
  std::uint32_t flags = TypeFlagNone;  // TypeFlagControl: a library of controls
  std::vector<std::string> imports;    // e.g. "stdole2.tlb"
  std::vector<TypeDesc> types;

  friend bool operator==(const TypeLibDesc&, const TypeLibDesc&) = default;

  [[nodiscard]] const TypeDesc* FindType(std::string_view name) const;
  [[nodiscard]] const TypeDesc* FindType(const Guid& guid) const;
};

// The resource form of a type library. Parse rejects anything Serialize would not write.
[[nodiscard]] std::string SerializeTypeLib(const TypeLibDesc& lib);
[[nodiscard]] std::optional<TypeLibDesc> ParseTypeLib(std::string_view bytes);

}  // namespace platform
