// SPDX-License-Identifier: MIT
#include "control/TypeLibrary.h"

#include "control/ModMirvo.h"

namespace mirvo {
namespace {

using platform::FuncDesc;
using platform::InvokeKind;
using platform::ParamDesc;
using platform::TypeDesc;
using platform::TypeKind;
using platform::TypeLibDesc;
using platform::VarType;

FuncDesc Method(const char* name, platform::DispId id, std::vector<ParamDesc> params,
                VarType result) {
  return FuncDesc{name, id, InvokeKind::Method, std::move(params), result};
}

// Adds two entries under the same dispatch id: a get with no parameters that returns `type`, and a
// put whose single by-value parameter is named "New_" plus the property name and that returns
// nothing. For example, "User" yields a User get returning String and a User put taking New_User
// As String.
void Property(std::vector<FuncDesc>& funcs, const char* name, platform::DispId id, VarType type) {
  funcs.push_back(FuncDesc{name, id, InvokeKind::PropertyGet, {}, type});
  funcs.push_back(FuncDesc{name, id, InvokeKind::PropertyPut,
                           {ParamDesc{std::string("New_") + name, type, false, false}},
                           VarType::Empty});
}

// A by-reference parameter whose last flag is cleared. The only parameter built with that flag set
// is Command's Param.
ParamDesc ByRef(const char* name, VarType type) { return ParamDesc{name, type, true, false}; }

// Fills in the library's header fields, then builds four types and stores them in lib.types in
// this order: the interface, the coclass, the event interface and the enum. Within each type,
// members appear in the order they are pushed here.
TypeLibDesc Build() {
  TypeLibDesc lib;
  lib.name = "Mirvo";
  lib.guid = LIBID_Mirvo;
  lib.majorVersion = 11;
  lib.minorVersion = 0;
  lib.helpString = "Mirvo";
  lib.helpFile = "Lumaret.hlp";
  lib.flags = platform::TypeFlagControl;
  lib.imports = {"stdole2.tlb"};

  TypeDesc iface;
  iface.kind = TypeKind::Interface;
  iface.name = "_Pop3Mail";
  iface.guid = IID_Pop3Mail;
  // The name "_Pop3Mail" must match both the coclass's defaultInterface and the string
  // Pop3MailInterface looks up. All three use this exact text.
  iface.flags = platform::TypeFlagDual | platform::TypeFlagHidden | platform::TypeFlagNonExtensible;
  auto& f = iface.funcs;
  f.push_back(Method("ShowAbout", dispid::ShowAbout, {}, VarType::Empty));
  f.push_back(Method("PopConnect", dispid::PopConnect, {}, VarType::Boolean));
  // TypeCommand is by reference with the last flag cleared. Param is spelled out directly so that
  // its last flag can be set.
  f.push_back(Method("Command", dispid::Command,
                     {ByRef("TypeCommand", VarType::Integer),
                      ParamDesc{"Param", VarType::Integer, true, true}},
                     VarType::Integer));
  // Each Property call adds a get/put pair under one id, so the interface lists two entries per
  // property name.
  Property(f, "User", dispid::User, VarType::String);
  Property(f, "Password", dispid::Password, VarType::String);
  Property(f, "PopServer", dispid::PopServer, VarType::String);
  f.push_back(Method("CloseConnection", dispid::CloseConnection, {}, VarType::Empty));
  Property(f, "ConnectionTimeOut", dispid::ConnectionTimeOut, VarType::Long);
  Property(f, "PopPort", dispid::PopPort, VarType::Long);
  Property(f, "ReplyTimeOut", dispid::ReplyTimeOut, VarType::Long);
  Property(f, "Security", dispid::Security, VarType::Integer);
  Property(f, "TrustedCertificates", dispid::TrustedCertificates, VarType::String);
  Property(f, "AuthMethod", dispid::AuthMethod, VarType::Integer);
  f.push_back(Method("RetrieveMessages", dispid::RetrieveMessages,
                     {ByRef("First", VarType::Long), ByRef("Last", VarType::Long)},
                     VarType::Empty));
  Property(f, "TopLines", dispid::TopLines, VarType::Long);
  Property(f, "DecodeMessages", dispid::DecodeMessages, VarType::Boolean);
  Property(f, "AttachmentFolder", dispid::AttachmentFolder, VarType::String);
  Property(f, "MailStore", dispid::MailStore, VarType::String);
  Property(f, "LeaveOnServer", dispid::LeaveOnServer, VarType::Boolean);
  f.push_back(Method("FetchNewMessages", dispid::FetchNewMessages, {}, VarType::Empty));
  // Only a get is added here, unlike the pairs Property makes, so ResponseCode can be read but not
  // set through this interface.
  f.push_back(FuncDesc{"ResponseCode", dispid::ResponseCode, InvokeKind::PropertyGet, {},
                       VarType::String});
  Property(f, "ProxyType", dispid::ProxyType, VarType::Integer);
  Property(f, "ProxyServer", dispid::ProxyServer, VarType::String);
  Property(f, "ProxyPort", dispid::ProxyPort, VarType::Long);
  Property(f, "ProxyUser", dispid::ProxyUser, VarType::String);
  Property(f, "ProxyPassword", dispid::ProxyPassword, VarType::String);
  Property(f, "TraceProtocol", dispid::TraceProtocol, VarType::Boolean);
  f.push_back(Method("Abort", dispid::Abort, {}, VarType::Empty));
  Property(f, "Utf8Mode", dispid::Utf8Mode, VarType::Boolean);

  TypeDesc coclass;
  coclass.kind = TypeKind::CoClass;
  coclass.name = "Pop3Mail";
  coclass.guid = CLSID_Pop3Mail;
  coclass.flags = platform::TypeFlagControl;
  // The coclass links to the other two types by name, not by reference. defaultInterface and
  // defaultSource must stay spelled exactly as the names given to iface and events.
  coclass.defaultInterface = "_Pop3Mail";
  coclass.defaultSource = "__Pop3Mail";

  TypeDesc events;
  events.kind = TypeKind::Interface;
  events.name = "__Pop3Mail";
  events.guid = DIID_Pop3MailEvents;
  events.flags = platform::TypeFlagDispatchOnly | platform::TypeFlagHidden;
  // Every event is described as a Method returning Empty with all parameters by reference. Its id
  // comes from the eventid list rather than dispid.
  auto& e = events.funcs;
  e.push_back(Method("Error", eventid::Error, {ByRef("ErrorStr", VarType::String)}, VarType::Empty));
  e.push_back(Method("PopMessage", eventid::PopMessage,
                     {ByRef("Msg", VarType::String), ByRef("Number", VarType::Integer),
                      ByRef("Size", VarType::Long)},
                     VarType::Empty));
  e.push_back(Method("MailMessageHeader", eventid::MailMessageHeader,
                     {ByRef("From", VarType::String), ByRef("Sender", VarType::String),
                      ByRef("Dest", VarType::String), ByRef("MailDate", VarType::String),
                      ByRef("Subject", VarType::String)},
                     VarType::Empty));
  e.push_back(Method("MailMessageBody", eventid::MailMessageBody,
                     {ByRef("Content", VarType::String), ByRef("Message", VarType::String),
                      ByRef("FileName", VarType::String), ByRef("MailCounter", VarType::Integer)},
                     VarType::Empty));
  e.push_back(Method("ReceiveMeter", eventid::ReceiveMeter,
                     {ByRef("BytesReceived", VarType::Long)}, VarType::Empty));
  e.push_back(Method("CommandComplete", eventid::CommandComplete,
                     {ByRef("TypeCommand", VarType::Integer), ByRef("Outcome", VarType::Integer)},
                     VarType::Empty));
  e.push_back(Method("MessageUid", eventid::MessageUid,
                     {ByRef("Number", VarType::Integer), ByRef("Uid", VarType::String)},
                     VarType::Empty));
  e.push_back(Method("MessageDecoded", eventid::MessageDecoded,
                     {ByRef("Number", VarType::Integer), ByRef("Subject", VarType::String),
                      ByRef("From", VarType::String), ByRef("To", VarType::String),
                      ByRef("Cc", VarType::String), ByRef("Date", VarType::String),
                      ByRef("MessageId", VarType::String), ByRef("Text", VarType::String),
                      ByRef("Html", VarType::String)},
                     VarType::Empty));
  e.push_back(Method("AttachmentFound", eventid::AttachmentFound,
                     {ByRef("Number", VarType::Integer), ByRef("Index", VarType::Integer),
                      ByRef("FileName", VarType::String), ByRef("ContentType", VarType::String),
                      ByRef("Size", VarType::Long), ByRef("SavedPath", VarType::String)},
                     VarType::Empty));
  e.push_back(Method("MessageStored", eventid::MessageStored,
                     {ByRef("Number", VarType::Integer), ByRef("Uid", VarType::String),
                      ByRef("Path", VarType::String)},
                     VarType::Empty));
  e.push_back(Method("ProtocolTrace", eventid::ProtocolTrace,
                     {ByRef("Direction", VarType::Integer), ByRef("Line", VarType::String)},
                     VarType::Empty));
  // The three parameters, Integer, Long and Long, correspond to the three Variants that
  // ReportTransfer and FinishTransfer build with RefInteger, RefLong and RefLong before raising
  // this event.
  e.push_back(Method("TransferProgress", eventid::TransferProgress,
                     {ByRef("Number", VarType::Integer), ByRef("Received", VarType::Long),
                      ByRef("Total", VarType::Long)},
                     VarType::Empty));

  TypeDesc commands;
  commands.kind = TypeKind::Enum;
  commands.name = "comandi";
  commands.guid = GUID_comandi;
  // Each member's name and its third field are the same command word. Its value is the constant of
  // that name.
  commands.members = {{"STAT", STAT, "STAT"}, {"RETR", RETR, "RETR"}, {"LIST", LIST, "LIST"},
                      {"DELE", DELE, "DELE"}, {"QUIT", QUIT, "QUIT"}, {"UIDL", UIDL, "UIDL"},
                      {"TOP", TOP, "TOP"},    {"NOOP", NOOP, "NOOP"}, {"RSET", RSET, "RSET"},
                      {"CAPA", CAPA, "CAPA"}};

  // The four types are moved in, so the local TypeDescs are left unspecified after this line.
  // FindType later searches this vector by name.
  lib.types = {std::move(iface), std::move(coclass), std::move(events), std::move(commands)};
  return lib;
}

}  // namespace

const TypeLibDesc& MirvoTypeLib() {
  // A function-local static: Build runs once, on the first call, and C++ initialises it once even
  // when first calls race. The returned reference stays valid for the rest of the program.
  static const TypeLibDesc lib = Build();
  return lib;
}

// Dereferences FindType's result directly, relying on Build having added types named exactly
// "_Pop3Mail" and "__Pop3Mail".
const TypeDesc& Pop3MailInterface() { return *MirvoTypeLib().FindType("_Pop3Mail"); }
const TypeDesc& Pop3MailEventInterface() { return *MirvoTypeLib().FindType("__Pop3Mail"); }

}  // namespace mirvo
