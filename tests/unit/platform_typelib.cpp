// SPDX-License-Identifier: MIT
// Identifiers, result names and type libraries: lookups, and the resource form round-tripping
// and rejecting damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/TypeLib.h"

namespace platform {
namespace {

// The seed changes every field: it is XORed into data1 and added to data3 and to each data4 byte.
// With seed 0, the fields are 89ABCDEF, 1234, F00D and A0 through A7, matching the text-form test.
Guid MakeGuid(std::uint32_t seed) {
  Guid g;
  g.data1 = 0x89ABCDEFu ^ seed;
  g.data2 = 0x1234;
  g.data3 = static_cast<std::uint16_t>(0xF00D + seed);
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(0xA0 + i + seed);
  return g;
}

// A small library with every kind of type and every field set. Names used as markers by the
// corruption tests are unique in the serialised bytes.
TypeLibDesc SampleLib() {
  // Every field is given a non-default value, so a round trip that dropped any of them would fail
  // the equality check.
  TypeLibDesc lib;
  lib.name = "SampleLib";
  lib.guid = MakeGuid(1);
  lib.majorVersion = 11;
  lib.minorVersion = 2;
  lib.helpString = "Sample library";
  lib.helpFile = "sample.hlp";
  lib.flags = TypeFlagControl;
  lib.imports = {"stdole2.tlb"};

  TypeDesc iface;
  iface.kind = TypeKind::Interface;
  iface.name = "_DSampleIface";
  iface.guid = MakeGuid(2);
  iface.flags = TypeFlagHidden | TypeFlagDispatchOnly;
  // The length 15 is given explicitly so the embedded NUL and the two UTF-8 bytes after it stay in
  // the string. Its round trip shows strings are stored with a length, not ended by NUL.
  iface.helpString = std::string("with\0nul and \xC3\xA9", 15);
  // Host appears twice with id 1, once as PropertyGet and once as PropertyPut, so lookups must
  // tell functions apart by invoke kind as well as id.
  iface.funcs = {
      {"FuncMarker", 7, InvokeKind::Method,
       {{"ParamMarker", VarType::Integer, true, false}, {"b", VarType::String, false, true}},
       VarType::Long},
      {"Host", 1, InvokeKind::PropertyGet, {}, VarType::String},
      {"Host", 1, InvokeKind::PropertyPut, {{"value", VarType::String, false, false}},
       VarType::Empty},
      {"AboutBox", DISPID_ABOUTBOX, InvokeKind::Method, {}, VarType::Empty},
  };
  // The events type keeps the default kind from TypeDesc.
  TypeDesc events;
  events.name = "_DSampleEvents";
  events.guid = MakeGuid(3);
  events.funcs = {{"Progress", 1, InvokeKind::Method,
                   {{"percent", VarType::Single, true, false},
                    {"cancel", VarType::Boolean, true, false}},
                   VarType::Empty}};
  TypeDesc coclass;
  coclass.kind = TypeKind::CoClass;
  coclass.name = "Sample";
  coclass.guid = MakeGuid(4);
  coclass.flags = TypeFlagControl;
  coclass.defaultInterface = "_DSampleIface";
  coclass.defaultSource = "_DSampleEvents";
  TypeDesc en;
  en.kind = TypeKind::Enum;
  en.name = "EnumMarker";
  en.guid = MakeGuid(5);
  // -2147483647 - 1 spells the lowest 32-bit value without the literal 2147483648, which does not
  // fit in an int.
  en.members = {{"smNone", 0, ""}, {"smNegative", -2147483647 - 1, "lowest"}, {"smBig", 99, "x"}};
  lib.types = {iface, events, coclass, en};
  return lib;
}

// Offset of the first byte of `marker` (a string's text) in `bytes`.
std::size_t Offset(const std::string& bytes, std::string_view marker) {
  const std::size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return at;
}

// Writes v in little-endian order into four existing bytes starting at `at`. The caller must make
// sure those bytes exist.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// The text form is braces around uppercase hex in 8-4-4-4-12 groups. Parse also accepts lowercase.
TEST(Guid, TextForm) {
  const Guid g = MakeGuid(0);
  const std::string text = g.ToString();
  EXPECT_EQ(text, "{89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A7}");
  EXPECT_EQ(Guid::Parse(text), g);
  EXPECT_EQ(Guid::Parse("{89abcdef-1234-f00d-a0a1-a2a3a4a5a6a7}"), g);

  struct Case {
    const char* name;
    const char* text;
  };
  // Each bad text differs from a valid one by a single change.
  const Case bad[] = {
      {"no braces", "89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A7"},
      {"one brace", "{89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A7"},
      {"empty", ""},
      {"short", "{89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A}"},
      {"long", "{89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A70}"},
      {"dash moved", "{89ABCDE-F1234-F00D-A0A1-A2A3A4A5A6A7}"},
      {"not hex", "{89ABCDEG-1234-F00D-A0A1-A2A3A4A5A6A7}"},
      {"sign inside", "{+9ABCDEF-1234-F00D-A0A1-A2A3A4A5A6A7}"},
      {"blank", "{89ABCDEF-1234-F00D-A0A1-A2A3A4A5A6 7}"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Guid::Parse(c.text), std::nullopt);
  }

  // The bytes of data1, data2 and data3 appear low byte first, while data4 keeps its order.
  const std::array<std::uint8_t, 16> bytes = g.Bytes();
  const std::array<std::uint8_t, 16> expected = {0xEF, 0xCD, 0xAB, 0x89, 0x34, 0x12, 0x0D, 0xF0,
                                                 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(bytes, expected);
}

// A known code gives its name and eight hex digits in parentheses. An unknown code gives only the
// hex.
TEST(Guid, DescribeResult) {
  EXPECT_EQ(DescribeResult(DISP_E_TYPEMISMATCH), "DISP_E_TYPEMISMATCH (0x80020005)");
  EXPECT_EQ(DescribeResult(S_OK), "S_OK (0x00000000)");
  EXPECT_EQ(DescribeResult(static_cast<HResult>(0x80001234u)), "0x80001234");
}

// Lookup by name ignores case, and lookup by GUID returns a pointer into lib.types itself.
TEST(TypeLib, Lookups) {
  const TypeLibDesc lib = SampleLib();
  const TypeDesc* iface = lib.FindType("_dsampleIFACE");
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->name, "_DSampleIface");
  EXPECT_EQ(lib.FindType(MakeGuid(4)), &lib.types[2]);
  EXPECT_EQ(lib.FindType(MakeGuid(9)), nullptr);
  EXPECT_EQ(lib.FindType("Nothing"), nullptr);

  // Member names match whole names only, so "Hos" finds nothing.
  EXPECT_EQ(iface->FindId("HOST"), 1);
  EXPECT_EQ(iface->FindId("aboutbox"), DISPID_ABOUTBOX);
  EXPECT_EQ(iface->FindId("Hos"), std::nullopt);

  // Both the id and the invoke kind must match: id 1 has no Method entry, and id 2 has no entries
  // at all.
  const FuncDesc* get = iface->FindFunc(1, InvokeKind::PropertyGet);
  const FuncDesc* put = iface->FindFunc(1, InvokeKind::PropertyPut);
  ASSERT_NE(get, nullptr);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(get->result, VarType::String);
  EXPECT_EQ(put->params.size(), 1u);
  EXPECT_EQ(iface->FindFunc(1, InvokeKind::Method), nullptr);
  EXPECT_EQ(iface->FindFunc(2, InvokeKind::PropertyGet), nullptr);
}

TEST(TypeLib, RoundTrips) {
  // A default-built TypeLibDesc, with empty strings and lists, must round-trip too.
  const TypeLibDesc libs[] = {SampleLib(), TypeLibDesc{}};
  for (const TypeLibDesc& lib : libs) {
    SCOPED_TRACE(lib.name);
    const std::string bytes = SerializeTypeLib(lib);
    const std::optional<TypeLibDesc> back = ParseTypeLib(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, lib);
  }
}

TEST(TypeLib, RejectsEveryTruncationAndTrailingBytes) {
  const std::string bytes = SerializeTypeLib(SampleLib());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so reading past it is caught by the address sanitizer.
    const std::unique_ptr<char[]> cut(new char[n > 0 ? n : 1]);
    std::memcpy(cut.get(), bytes.data(), n);
    EXPECT_FALSE(ParseTypeLib(std::string_view(cut.get(), n)).has_value()) << n;
  }
  // One extra NUL byte after a complete library is rejected, so the parser requires the input to
  // end exactly where the library does.
  EXPECT_FALSE(ParseTypeLib(bytes + '\0').has_value());
}

TEST(TypeLib, RejectsCorruptFields) {
  const std::string good = SerializeTypeLib(SampleLib());
  ASSERT_TRUE(ParseTypeLib(good).has_value());

  const std::size_t func = Offset(good, "FuncMarker");
  const std::size_t param = Offset(good, "ParamMarker");
  const std::size_t enumName = Offset(good, "EnumMarker");
  const std::size_t libName = Offset(good, "SampleLib");
  // These offsets assume this layout: a string's text is preceded by its 4-byte length; a function
  // name is followed by 4 bytes and then its invoke-kind byte, then a 4-byte parameter count; a
  // parameter name is followed by a type byte and a flags byte; a type's kind byte sits just
  // before its name's length. For example, "FuncMarker" has 10 characters, so funcKind is func +
  // 14.
  const std::size_t funcKind = func + std::strlen("FuncMarker") + 4;
  const std::size_t paramType = param + std::strlen("ParamMarker");
  // 4 bytes back for the length prefix, then one more to reach the kind byte.
  const std::size_t enumKind = enumName - 4 - 1;

  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;  // written at `at`
  };
  auto u32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    PutU32(s, 0, v);
    return s;
  };
  const Case cases[] = {
      {"magic", 0, "TLB2"},
      {"format version", 4, u32(2)},
      {"string length past the end", libName - 4, u32(0xFFFFFFFFu)},
      {"string length one too long", libName - 4, u32(static_cast<std::uint32_t>(good.size()))},
      {"invoke kind 3", funcKind, std::string(1, '\3')},
      {"invoke kind 0", funcKind, std::string(1, '\0')},
      {"function count huge", func - 4 - 4, u32(0x7FFFFFFFu)},
      {"parameter type out of range", paramType, std::string(1, '\7')},
      {"parameter flags unknown bit", paramType + 1, std::string(1, '\4')},
      {"parameter count huge", funcKind + 1, u32(0x10000000u)},
      {"type kind out of range", enumKind, std::string(1, '\3')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // These checks make sure each patch stays inside the buffer and really changes a byte, so no
    // case can pass without corrupting anything.
    ASSERT_LE(c.at + c.bytes.size(), bad.size());
    bad.replace(c.at, c.bytes.size(), c.bytes);
    ASSERT_NE(bad, good);
    EXPECT_FALSE(ParseTypeLib(bad).has_value());
  }
}

// Whatever Parse accepts, Serialize writes back byte for byte: no damaged byte slips through
// as something else.
TEST(TypeLib, AcceptsOnlyWhatSerializeWrites) {
  const std::string good = SerializeTypeLib(SampleLib());
  // Each byte is flipped in three ways: the lowest bit, the top bit, and all eight bits. Any
  // result that still parses must serialise back to the same damaged bytes, so no byte can carry
  // bits the parser ignores.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const unsigned char pattern : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ pattern);
      const std::optional<TypeLibDesc> parsed = ParseTypeLib(bad);
      if (parsed) {
        EXPECT_EQ(SerializeTypeLib(*parsed), bad) << "byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace platform
