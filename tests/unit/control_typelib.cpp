// SPDX-License-Identifier: MIT
// The type library hosts see: names, dispatch identifiers, parameter types and flags are a
// contract with every saved window and script, checked here against the fixed values.
#include <gtest/gtest.h>

#include <set>

#include "control/TypeLibrary.h"
#include "platform/TypeLib.h"

namespace mirvo {
namespace {

using platform::InvokeKind;
using platform::VarType;

// One expected row of an interface: name, invocation kind, dispatch identifier, parameters in the
// text form Describe produces, and result type. A property's get and put rows share name and
// identifier and differ only by kind.
struct Member {
  const char* name;
  InvokeKind kind;
  platform::DispId id;
  const char* params;  // name:type, "&" before a by-reference one, "?" after an optional one
  VarType result;
};

// Renders a function's parameters in the same text form as Member::params, so a whole signature
// compares as one string. For example, a by-reference Integer TypeCommand followed by an optional
// by-reference Integer Param gives "&TypeCommand:Integer,&Param:Integer?". A function without
// parameters gives the empty string.
std::string Describe(const platform::FuncDesc& f) {
  std::string out;
  for (const auto& p : f.params) {
    // The comma goes only between parameters, so the text never starts or ends with one.
    if (!out.empty()) out += ",";
    // "&" goes before the name and "?" after the type, matching the order the expected strings are
    // written in.
    out += (p.byRef ? "&" : "") + p.name + ":" + std::string(platform::TypeName(p.type)) +
           (p.optional ? "?" : "");
  }
  return out;
}

// Compares members by position in funcs as well as by identifier, so slot order is checked as part
// of the contract.
TEST(TypeLibrary, InterfaceMembersInSlotOrder) {
  // Row order must match the library's funcs order exactly; inserting or moving one row here or in
  // the library shifts every later comparison and fails them all.
  const Member members[] = {
      {"ShowAbout", InvokeKind::Method, -552, "", VarType::Empty},
      {"PopConnect", InvokeKind::Method, 0x60030005, "", VarType::Boolean},
      {"Command", InvokeKind::Method, 0x60030006, "&TypeCommand:Integer,&Param:Integer?",
       VarType::Integer},
      {"User", InvokeKind::PropertyGet, 0x68030003, "", VarType::String},
      {"User", InvokeKind::PropertyPut, 0x68030003, "New_User:String", VarType::Empty},
      {"Password", InvokeKind::PropertyGet, 0x68030002, "", VarType::String},
      {"Password", InvokeKind::PropertyPut, 0x68030002, "New_Password:String", VarType::Empty},
      {"PopServer", InvokeKind::PropertyGet, 0x68030001, "", VarType::String},
      {"PopServer", InvokeKind::PropertyPut, 0x68030001, "New_PopServer:String", VarType::Empty},
      {"CloseConnection", InvokeKind::Method, 0x60030012, "", VarType::Empty},
      {"ConnectionTimeOut", InvokeKind::PropertyGet, 0x68030000, "", VarType::Long},
      {"ConnectionTimeOut", InvokeKind::PropertyPut, 0x68030000, "New_ConnectionTimeOut:Long",
       VarType::Empty},
      {"PopPort", InvokeKind::PropertyGet, 0x68030013, "", VarType::Long},
      {"PopPort", InvokeKind::PropertyPut, 0x68030013, "New_PopPort:Long", VarType::Empty},
      {"ReplyTimeOut", InvokeKind::PropertyGet, 0x68030014, "", VarType::Long},
      {"ReplyTimeOut", InvokeKind::PropertyPut, 0x68030014, "New_ReplyTimeOut:Long",
       VarType::Empty},
      {"Security", InvokeKind::PropertyGet, 0x68030015, "", VarType::Integer},
      {"Security", InvokeKind::PropertyPut, 0x68030015, "New_Security:Integer", VarType::Empty},
      {"TrustedCertificates", InvokeKind::PropertyGet, 0x68030016, "", VarType::String},
      {"TrustedCertificates", InvokeKind::PropertyPut, 0x68030016,
       "New_TrustedCertificates:String", VarType::Empty},
      {"AuthMethod", InvokeKind::PropertyGet, 0x68030017, "", VarType::Integer},
      {"AuthMethod", InvokeKind::PropertyPut, 0x68030017, "New_AuthMethod:Integer",
       VarType::Empty},
      {"RetrieveMessages", InvokeKind::Method, 0x60030018, "&First:Long,&Last:Long",
       VarType::Empty},
      {"TopLines", InvokeKind::PropertyGet, 0x68030019, "", VarType::Long},
      {"TopLines", InvokeKind::PropertyPut, 0x68030019, "New_TopLines:Long", VarType::Empty},
      {"DecodeMessages", InvokeKind::PropertyGet, 0x6803001A, "", VarType::Boolean},
      {"DecodeMessages", InvokeKind::PropertyPut, 0x6803001A, "New_DecodeMessages:Boolean",
       VarType::Empty},
      {"AttachmentFolder", InvokeKind::PropertyGet, 0x6803001B, "", VarType::String},
      {"AttachmentFolder", InvokeKind::PropertyPut, 0x6803001B, "New_AttachmentFolder:String",
       VarType::Empty},
      {"MailStore", InvokeKind::PropertyGet, 0x6803001C, "", VarType::String},
      {"MailStore", InvokeKind::PropertyPut, 0x6803001C, "New_MailStore:String", VarType::Empty},
      {"LeaveOnServer", InvokeKind::PropertyGet, 0x6803001D, "", VarType::Boolean},
      {"LeaveOnServer", InvokeKind::PropertyPut, 0x6803001D, "New_LeaveOnServer:Boolean",
       VarType::Empty},
      {"FetchNewMessages", InvokeKind::Method, 0x6003001E, "", VarType::Empty},
      {"ResponseCode", InvokeKind::PropertyGet, 0x68030020, "", VarType::String},
      {"ProxyType", InvokeKind::PropertyGet, 0x68030021, "", VarType::Integer},
      {"ProxyType", InvokeKind::PropertyPut, 0x68030021, "New_ProxyType:Integer", VarType::Empty},
      {"ProxyServer", InvokeKind::PropertyGet, 0x68030022, "", VarType::String},
      {"ProxyServer", InvokeKind::PropertyPut, 0x68030022, "New_ProxyServer:String",
       VarType::Empty},
      {"ProxyPort", InvokeKind::PropertyGet, 0x68030023, "", VarType::Long},
      {"ProxyPort", InvokeKind::PropertyPut, 0x68030023, "New_ProxyPort:Long", VarType::Empty},
      {"ProxyUser", InvokeKind::PropertyGet, 0x68030024, "", VarType::String},
      {"ProxyUser", InvokeKind::PropertyPut, 0x68030024, "New_ProxyUser:String", VarType::Empty},
      {"ProxyPassword", InvokeKind::PropertyGet, 0x68030025, "", VarType::String},
      {"ProxyPassword", InvokeKind::PropertyPut, 0x68030025, "New_ProxyPassword:String",
       VarType::Empty},
      {"TraceProtocol", InvokeKind::PropertyGet, 0x68030026, "", VarType::Boolean},
      {"TraceProtocol", InvokeKind::PropertyPut, 0x68030026, "New_TraceProtocol:Boolean",
       VarType::Empty},
      {"Abort", InvokeKind::Method, 0x60030027, "", VarType::Empty},
      {"Utf8Mode", InvokeKind::PropertyGet, 0x6803001F, "", VarType::Boolean},
      {"Utf8Mode", InvokeKind::PropertyPut, 0x6803001F, "New_Utf8Mode:Boolean", VarType::Empty},
  };
  const platform::TypeDesc& iface = Pop3MailInterface();
  EXPECT_EQ(iface.name, "_Pop3Mail");
  // The flags are compared as an exact combination, so adding or dropping any flag fails the test.
  EXPECT_EQ(iface.flags, platform::TypeFlagDual | platform::TypeFlagHidden |
                             platform::TypeFlagNonExtensible);
  // An ASSERT rather than an EXPECT, so that the loop below never indexes past either array when
  // the counts differ.
  ASSERT_EQ(iface.funcs.size(), std::size(members));
  for (std::size_t i = 0; i < iface.funcs.size(); ++i) {
    const auto& f = iface.funcs[i];
    const Member& m = members[i];
    // Get and put rows share a name, so a failure under this trace is told apart by the kind shown
    // in the failing check.
    SCOPED_TRACE(m.name);
    EXPECT_EQ(f.name, m.name);
    EXPECT_EQ(f.kind, m.kind);
    EXPECT_EQ(f.id, m.id);
    // Parameter names, types, by-reference and optional marks are all checked through this one
    // string.
    EXPECT_EQ(Describe(f), m.params);
    EXPECT_EQ(f.result, m.result);
  }
}

// Expects event identifiers 1 to 12 in order, with "&" on every parameter. Unlike the interface
// test, kind and result are not compared here.
TEST(TypeLibrary, EventsPassEveryArgumentByReference) {
  const Member events[] = {
      {"Error", InvokeKind::Method, 1, "&ErrorStr:String", VarType::Empty},
      {"PopMessage", InvokeKind::Method, 2, "&Msg:String,&Number:Integer,&Size:Long",
       VarType::Empty},
      {"MailMessageHeader", InvokeKind::Method, 3,
       "&From:String,&Sender:String,&Dest:String,&MailDate:String,&Subject:String",
       VarType::Empty},
      {"MailMessageBody", InvokeKind::Method, 4,
       "&Content:String,&Message:String,&FileName:String,&MailCounter:Integer", VarType::Empty},
      {"ReceiveMeter", InvokeKind::Method, 5, "&BytesReceived:Long", VarType::Empty},
      {"CommandComplete", InvokeKind::Method, 6, "&TypeCommand:Integer,&Outcome:Integer",
       VarType::Empty},
      {"MessageUid", InvokeKind::Method, 7, "&Number:Integer,&Uid:String", VarType::Empty},
      {"MessageDecoded", InvokeKind::Method, 8,
       "&Number:Integer,&Subject:String,&From:String,&To:String,&Cc:String,&Date:String,"
       "&MessageId:String,&Text:String,&Html:String",
       VarType::Empty},
      {"AttachmentFound", InvokeKind::Method, 9,
       "&Number:Integer,&Index:Integer,&FileName:String,&ContentType:String,&Size:Long,"
       "&SavedPath:String",
       VarType::Empty},
      {"MessageStored", InvokeKind::Method, 10, "&Number:Integer,&Uid:String,&Path:String",
       VarType::Empty},
      {"ProtocolTrace", InvokeKind::Method, 11, "&Direction:Integer,&Line:String",
       VarType::Empty},
      {"TransferProgress", InvokeKind::Method, 12,
       "&Number:Integer,&Received:Long,&Total:Long", VarType::Empty},
  };
  const platform::TypeDesc& source = Pop3MailEventInterface();
  EXPECT_EQ(source.name, "__Pop3Mail");
  // The source interface is dispatch-only and hidden, without the dual and non-extensible flags
  // the main interface has.
  EXPECT_EQ(source.flags, platform::TypeFlagDispatchOnly | platform::TypeFlagHidden);
  // Stops before the loop when the counts differ, so neither array is read past its end.
  ASSERT_EQ(source.funcs.size(), std::size(events));
  for (std::size_t i = 0; i < source.funcs.size(); ++i) {
    SCOPED_TRACE(events[i].name);
    EXPECT_EQ(source.funcs[i].name, events[i].name);
    EXPECT_EQ(source.funcs[i].id, events[i].id);
    EXPECT_EQ(Describe(source.funcs[i]), events[i].params);
  }
}

// Checks the library header fields, the order of its four types, the class's default interfaces
// and the enumeration's members.
TEST(TypeLibrary, LibraryClassAndEnumeration) {
  const platform::TypeLibDesc& lib = MirvoTypeLib();
  EXPECT_EQ(lib.name, "Mirvo");
  EXPECT_EQ(lib.majorVersion, 11);
  EXPECT_EQ(lib.minorVersion, 0);
  EXPECT_EQ(lib.helpString, "Mirvo");
  EXPECT_EQ(lib.helpFile, "Lumaret.hlp");
  EXPECT_EQ(lib.flags, platform::TypeFlagControl);
  // The fixed order (interface, class, events, enumeration) is relied on by the index reads below.
  ASSERT_EQ(lib.types.size(), 4u);
  EXPECT_EQ(lib.types[0].name, "_Pop3Mail");
  EXPECT_EQ(lib.types[1].name, "Pop3Mail");
  EXPECT_EQ(lib.types[2].name, "__Pop3Mail");
  EXPECT_EQ(lib.types[3].name, "comandi");

  const platform::TypeDesc& cls = lib.types[1];
  EXPECT_EQ(cls.kind, platform::TypeKind::CoClass);
  EXPECT_EQ(cls.flags, platform::TypeFlagControl);
  // The class refers to its defaults by name, and these must equal the names the two interface
  // tests check.
  EXPECT_EQ(cls.defaultInterface, "_Pop3Mail");
  EXPECT_EQ(cls.defaultSource, "__Pop3Mail");

  // Each member is a name, a value and a third string equal to the name here; values run 0 to 9 in
  // table order.
  const std::vector<platform::EnumMember> commands = {
      {"STAT", 0, "STAT"}, {"RETR", 1, "RETR"}, {"LIST", 2, "LIST"},
      {"DELE", 3, "DELE"}, {"QUIT", 4, "QUIT"}, {"UIDL", 5, "UIDL"},
      {"TOP", 6, "TOP"},   {"NOOP", 7, "NOOP"}, {"RSET", 8, "RSET"}, {"CAPA", 9, "CAPA"}};
  // The whole vector is compared, so count, order, values and strings must all match.
  EXPECT_EQ(lib.types[3].members, commands);

  // Five distinct identifiers, and the library survives its resource form.
  std::set<platform::Guid> ids{lib.guid};
  // The set collapses duplicates, so a size of five means the library identifier and each of the
  // four type identifiers all differ.
  for (const auto& t : lib.types) ids.insert(t.guid);
  EXPECT_EQ(ids.size(), 5u);
  // Serializing and parsing back must give a description equal to the original, field for field as
  // the equality operator compares them.
  EXPECT_EQ(platform::ParseTypeLib(platform::SerializeTypeLib(lib)), lib);
}

}  // namespace
}  // namespace mirvo
