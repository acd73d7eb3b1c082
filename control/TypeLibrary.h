// SPDX-License-Identifier: MIT
// The type library "Mirvo": what hosts know of the control, by name and by dispatch
// identifier. The identifiers are fixed for good: saved windows and hosts record them.
#pragma once

#include "platform/Com.h"
#include "platform/TypeLib.h"

namespace mirvo {

// Identifiers used by Build for, in turn, the library, the _Pop3Mail interface, the coclass, the
// event interface and the "comandi" enum.
inline constexpr platform::Guid LIBID_Mirvo{
    0xc1eed84c, 0x0db5, 0x4d60, {0x9a, 0xf3, 0xe5, 0x49, 0xe4, 0xe4, 0x89, 0x6e}};
inline constexpr platform::Guid IID_Pop3Mail{
    0x25ceb3d2, 0x9019, 0x4a9d, {0xa7, 0x64, 0x7e, 0xac, 0x16, 0x85, 0xea, 0x83}};
inline constexpr platform::Guid CLSID_Pop3Mail{
    0x97aa0c5a, 0x5610, 0x4cb0, {0xb4, 0x6e, 0x8e, 0x54, 0xcb, 0xf1, 0x44, 0x5f}};
inline constexpr platform::Guid DIID_Pop3MailEvents{
    0x8448cf7e, 0x4756, 0x4f45, {0xaf, 0x7d, 0x4f, 0xfb, 0x59, 0x2e, 0xd1, 0x9a}};
inline constexpr platform::Guid GUID_comandi{
    0xc122c82a, 0xd598, 0x484d, {0xa6, 0x0e, 0x51, 0x63, 0xdf, 0x26, 0x09, 0x5a}};

// The name registered for the coclass. ComServer passes it to ServedClass alongside the type
// library.
inline constexpr const char* ProgId_Pop3Mail = "Mirvo.Pop3Mail";

// Members of _Pop3Mail.
namespace dispid {
// Uses the platform's about-box dispatch id instead of a number from this list.
inline constexpr platform::DispId ShowAbout = platform::DISPID_ABOUTBOX;
// Each value is distinct. Property registers its get and put under the same one of these, so each
// property name costs one id.
inline constexpr platform::DispId PopConnect = 0x60030005;
inline constexpr platform::DispId Command = 0x60030006;
inline constexpr platform::DispId User = 0x68030003;
inline constexpr platform::DispId Password = 0x68030002;
inline constexpr platform::DispId PopServer = 0x68030001;
inline constexpr platform::DispId CloseConnection = 0x60030012;
inline constexpr platform::DispId ConnectionTimeOut = 0x68030000;
inline constexpr platform::DispId PopPort = 0x68030013;
inline constexpr platform::DispId ReplyTimeOut = 0x68030014;
inline constexpr platform::DispId Security = 0x68030015;
inline constexpr platform::DispId TrustedCertificates = 0x68030016;
inline constexpr platform::DispId AuthMethod = 0x68030017;
inline constexpr platform::DispId RetrieveMessages = 0x60030018;
inline constexpr platform::DispId TopLines = 0x68030019;
inline constexpr platform::DispId DecodeMessages = 0x6803001A;
inline constexpr platform::DispId AttachmentFolder = 0x6803001B;
inline constexpr platform::DispId MailStore = 0x6803001C;
inline constexpr platform::DispId LeaveOnServer = 0x6803001D;
inline constexpr platform::DispId FetchNewMessages = 0x6003001E;
inline constexpr platform::DispId ResponseCode = 0x68030020;
inline constexpr platform::DispId ProxyType = 0x68030021;
inline constexpr platform::DispId ProxyServer = 0x68030022;
inline constexpr platform::DispId ProxyPort = 0x68030023;
inline constexpr platform::DispId ProxyUser = 0x68030024;
inline constexpr platform::DispId ProxyPassword = 0x68030025;
inline constexpr platform::DispId TraceProtocol = 0x68030026;
inline constexpr platform::DispId Abort = 0x60030027;
// Listed last, but its number falls between FetchNewMessages and ResponseCode. Only the value
// matters to hosts, not where it sits in this list.
inline constexpr platform::DispId Utf8Mode = 0x6803001F;
}  // namespace dispid

// Events of __Pop3Mail.
namespace eventid {
// Numbered 1 to 12, one per event, in the order Build pushes them onto __Pop3Mail.
inline constexpr platform::DispId Error = 1;
inline constexpr platform::DispId PopMessage = 2;
inline constexpr platform::DispId MailMessageHeader = 3;
inline constexpr platform::DispId MailMessageBody = 4;
inline constexpr platform::DispId ReceiveMeter = 5;
inline constexpr platform::DispId CommandComplete = 6;
inline constexpr platform::DispId MessageUid = 7;
inline constexpr platform::DispId MessageDecoded = 8;
inline constexpr platform::DispId AttachmentFound = 9;
inline constexpr platform::DispId MessageStored = 10;
inline constexpr platform::DispId ProtocolTrace = 11;
// Raised by Pop3Mail::ReportTransfer while a message arrives and by FinishTransfer once it is
// complete.
inline constexpr platform::DispId TransferProgress = 12;
}  // namespace eventid

// The whole library description, built once.
[[nodiscard]] const platform::TypeLibDesc& MirvoTypeLib();
// Its interfaces, inside MirvoTypeLib().
[[nodiscard]] const platform::TypeDesc& Pop3MailInterface();
// Both lookups go through MirvoTypeLib, so the returned references live as long as that single
// library description.
[[nodiscard]] const platform::TypeDesc& Pop3MailEventInterface();

}  // namespace mirvo
