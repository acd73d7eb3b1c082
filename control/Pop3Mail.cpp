// SPDX-License-Identifier: MIT
// The control's surface: reference counting, dispatch, properties and the hosting events.
#include "control/Pop3Mail.h"

#include <new>

#include "control/Fetch.h"
#include "control/ModMirvo.h"
#include "control/TypeLibrary.h"
#include "control/decoding/Decoder.h"

namespace mirvo {

using platform::HResult;
using platform::InvokeKind;
using platform::Variant;
using platform::VarType;

namespace {
// These defaults serve three places: InitProperties sets them on a new control, ReadProperties
// falls back to them when a saved value is missing or will not convert, and WriteProperties passes
// them to the bag as each property's default.
constexpr std::int32_t DefaultConnectionTimeOut = 50000;
constexpr std::int32_t DefaultPopPort = 110;
constexpr std::int32_t DefaultReplyTimeOut = 60000;
constexpr std::int32_t DefaultTopLines = 0;
constexpr std::int32_t DefaultProxyPort = 1080;
constexpr bool DefaultLeaveOnServer = true;
// Timer1's interval, set once in the constructor; the timer stays disabled until something enables
// it.
constexpr std::int32_t TimerInterval = 5000;
// The fixed size, in twips, that UserControl_Resize imposes every time the host resizes the
// control.
constexpr float WidthTwips = 500;
constexpr float HeightTwips = 600;
}  // namespace

// A function-local static is built on first use, so any control's constructor can reach the lock
// whatever the order of static initialisation. Add in the constructor and Remove in the destructor
// keep its count equal to the number of live controls.
platform::ModuleLock& LibraryLock() {
  static platform::ModuleLock lock;
  return lock;
}

// The control starts with refs_ at 1, so the caller owns that one reference and ends it with
// Release, never with delete.
Pop3Mail* Pop3Mail::Create(platform::IComponentFactory& components) {
  return new Pop3Mail(components);
}

// Members are initialised in declaration order: dispatch_, then replyTimerEvents_, then Timer1,
// Winsock1 and Timer2. All children therefore exist before the body wires their events.
Pop3Mail::Pop3Mail(platform::IComponentFactory& components)
    : dispatch_(Pop3MailInterface()),
      Timer1(components.CreateTimer()),
      Winsock1(components.CreateSocket()),
      Timer2(components.CreateTimer()) {
  LibraryLock().Add();
  Timer1->SetInterval(TimerInterval);
  Timer1->SetEnabled(false);
  // Timer1's ticks reach this control's own TimerTick, while Timer2's go to replyTimerEvents_.
  // That is how the two timers' ticks are told apart.
  Timer1->SetEvents(this);
  Timer2->SetEnabled(false);
  Timer2->SetEvents(&replyTimerEvents_);
  Winsock1->SetEvents(this);
  // Members are bound before Initialize runs. Initialize resets the thread's shared PopState,
  // RecordOwner and Retrieval, so this new control takes over from any earlier one.
  BindMembers();
  UserControl_Initialize();
}

Pop3Mail::~Pop3Mail() {
  // Teardown may raise events; hold a reference so a host's AddRef/Release from inside them
  // cannot start a second destruction.
  refs_ = 1;
  // Terminate may close the connection and raise events, so it runs while site_ and every child
  // still exist.
  UserControl_Terminate();
  // Without this, the thread's RecordOwner would keep pointing at a destroyed control, and later
  // arrivals would be judged against freed memory.
  if (RecordOwner == this) RecordOwner = nullptr;
  // The children are destroyed only after this body ends. Detaching their events first means no
  // late notification can reach a control that is half torn down.
  Winsock1->SetEvents(nullptr);
  Timer1->SetEvents(nullptr);
  Timer2->SetEvents(nullptr);
  // Removed last, after every other teardown step, so the library counts this control as live
  // until its destruction is complete.
  LibraryLock().Remove();
}

std::uint32_t Pop3Mail::AddRef() { return ++refs_; }

// The count is decremented once and the result is tested, so only one caller can see zero. During
// teardown refs_ is 1: a nested AddRef makes it 2 and the matching Release brings it back to 1,
// never to zero again.
std::uint32_t Pop3Mail::Release() {
  const std::uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

void Pop3Mail::BindMembers() {
  // The HResult of On is dropped, so a failed binding just leaves that member unhandled.
  auto bind = [this](platform::DispId id, InvokeKind kind, platform::DispatchTable::Handler h) {
    [[maybe_unused]] const HResult hr = dispatch_.On(id, kind, std::move(h));
  };
  bind(dispid::ShowAbout, InvokeKind::Method, [this](auto, Variant&) {
    ShowAbout();
    return platform::S_OK;
  });
  bind(dispid::PopConnect, InvokeKind::Method, [this](auto, Variant& r) {
    r = Variant::Boolean(PopConnect());
    return platform::S_OK;
  });
  bind(dispid::Command, InvokeKind::Method, [this](std::span<const Variant> a, Variant& r) {
    // A missing second argument gives Param 0, the same as the C++ default. For example,
    // Command(RETR) from a host becomes Command(1, 0).
    const std::int16_t param = a[1].Type() == VarType::Missing ? 0 : a[1].AsInteger();
    r = Variant::Integer(Command(a[0].AsInteger(), param));
    return platform::S_OK;
  });
  bind(dispid::CloseConnection, InvokeKind::Method, [this](auto, Variant&) {
    CloseConnection();
    return platform::S_OK;
  });
  // Both a get and a put are bound under one id. The single name &Pop3Mail::User resolves to the
  // const getter or the setter according to the member-pointer type each parameter declares.
  auto stringProperty = [&](platform::DispId id, std::string (Pop3Mail::*get)() const,
                            void (Pop3Mail::*let)(std::string)) {
    bind(id, InvokeKind::PropertyGet, [this, get](auto, Variant& r) {
      r = Variant::String((this->*get)());
      return platform::S_OK;
    });
    bind(id, InvokeKind::PropertyPut, [this, let](std::span<const Variant> a, Variant&) {
      (this->*let)(a[0].AsString());
      return platform::S_OK;
    });
  };
  stringProperty(dispid::User, &Pop3Mail::User, &Pop3Mail::User);
  stringProperty(dispid::Password, &Pop3Mail::Password, &Pop3Mail::Password);
  stringProperty(dispid::PopServer, &Pop3Mail::PopServer, &Pop3Mail::PopServer);
  // The same pattern as stringProperty, but values go through Variant::Long and AsLong.
  auto longProperty = [&](platform::DispId id, std::int32_t (Pop3Mail::*get)() const,
                          void (Pop3Mail::*let)(std::int32_t)) {
    bind(id, InvokeKind::PropertyGet, [this, get](auto, Variant& r) {
      r = Variant::Long((this->*get)());
      return platform::S_OK;
    });
    bind(id, InvokeKind::PropertyPut, [this, let](std::span<const Variant> a, Variant&) {
      (this->*let)(a[0].AsLong());
      return platform::S_OK;
    });
  };
  longProperty(dispid::ConnectionTimeOut, &Pop3Mail::ConnectionTimeOut,
               &Pop3Mail::ConnectionTimeOut);
  longProperty(dispid::PopPort, &Pop3Mail::PopPort, &Pop3Mail::PopPort);
  longProperty(dispid::ReplyTimeOut, &Pop3Mail::ReplyTimeOut, &Pop3Mail::ReplyTimeOut);
  // Used for 16-bit properties such as Security, AuthMethod and ProxyType. Their ranges are
  // checked by PopConnect, not here.
  auto integerProperty = [&](platform::DispId id, std::int16_t (Pop3Mail::*get)() const,
                             void (Pop3Mail::*let)(std::int16_t)) {
    bind(id, InvokeKind::PropertyGet, [this, get](auto, Variant& r) {
      r = Variant::Integer((this->*get)());
      return platform::S_OK;
    });
    bind(id, InvokeKind::PropertyPut, [this, let](std::span<const Variant> a, Variant&) {
      (this->*let)(a[0].AsInteger());
      return platform::S_OK;
    });
  };
  integerProperty(dispid::Security, &Pop3Mail::Security, &Pop3Mail::Security);
  stringProperty(dispid::TrustedCertificates, &Pop3Mail::TrustedCertificates,
                 &Pop3Mail::TrustedCertificates);
  integerProperty(dispid::AuthMethod, &Pop3Mail::AuthMethod, &Pop3Mail::AuthMethod);
  // Both bounds are required arguments, each converted with AsLong.
  bind(dispid::RetrieveMessages, InvokeKind::Method, [this](std::span<const Variant> a, Variant&) {
    RetrieveMessages(a[0].AsLong(), a[1].AsLong());
    return platform::S_OK;
  });
  longProperty(dispid::TopLines, &Pop3Mail::TopLines, &Pop3Mail::TopLines);
  auto booleanProperty = [&](platform::DispId id, bool (Pop3Mail::*get)() const,
                             void (Pop3Mail::*let)(bool)) {
    bind(id, InvokeKind::PropertyGet, [this, get](auto, Variant& r) {
      r = Variant::Boolean((this->*get)());
      return platform::S_OK;
    });
    bind(id, InvokeKind::PropertyPut, [this, let](std::span<const Variant> a, Variant&) {
      (this->*let)(a[0].AsBoolean());
      return platform::S_OK;
    });
  };
  booleanProperty(dispid::DecodeMessages, &Pop3Mail::DecodeMessages, &Pop3Mail::DecodeMessages);
  stringProperty(dispid::AttachmentFolder, &Pop3Mail::AttachmentFolder,
                 &Pop3Mail::AttachmentFolder);
  // Only a PropertyGet is bound, so the host cannot set ResponseCode through dispatch.
  bind(dispid::ResponseCode, InvokeKind::PropertyGet, [this](auto, Variant& r) {
    r = Variant::String(ResponseCode());
    return platform::S_OK;
  });
  integerProperty(dispid::ProxyType, &Pop3Mail::ProxyType, &Pop3Mail::ProxyType);
  stringProperty(dispid::ProxyServer, &Pop3Mail::ProxyServer, &Pop3Mail::ProxyServer);
  longProperty(dispid::ProxyPort, &Pop3Mail::ProxyPort, &Pop3Mail::ProxyPort);
  stringProperty(dispid::ProxyUser, &Pop3Mail::ProxyUser, &Pop3Mail::ProxyUser);
  stringProperty(dispid::ProxyPassword, &Pop3Mail::ProxyPassword, &Pop3Mail::ProxyPassword);
  booleanProperty(dispid::TraceProtocol, &Pop3Mail::TraceProtocol, &Pop3Mail::TraceProtocol);
  bind(dispid::Abort, InvokeKind::Method, [this](auto, Variant&) {
    Abort();
    return platform::S_OK;
  });
  stringProperty(dispid::MailStore, &Pop3Mail::MailStore, &Pop3Mail::MailStore);
  booleanProperty(dispid::LeaveOnServer, &Pop3Mail::LeaveOnServer, &Pop3Mail::LeaveOnServer);
  bind(dispid::FetchNewMessages, InvokeKind::Method, [this](auto, Variant&) {
    FetchNewMessages();
    return platform::S_OK;
  });
  bind(dispid::Utf8Mode, InvokeKind::PropertyGet, [this](auto, Variant& r) {
    r = Variant::Boolean(Utf8Mode());
    return platform::S_OK;
  });
  bind(dispid::Utf8Mode, InvokeKind::PropertyPut, [this](std::span<const Variant> a, Variant&) {
    Utf8Mode(a[0].AsBoolean());
    return platform::S_OK;
  });
}

HResult Pop3Mail::GetIDsOfNames(std::string_view name, platform::DispId& id) {
  return dispatch_.GetIDsOfNames(name, id);
}

HResult Pop3Mail::Invoke(platform::DispId id, InvokeKind kind, std::span<Variant> args,
                         Variant* result) {
  // self holds a reference for the whole call, so a handler that releases the host's last
  // reference cannot delete the control while one of its members is still running.
  platform::Ref<Pop3Mail> self(this);
  // Every exception stops here and becomes an HResult, so none crosses the automation boundary.
  // bad_alloc gives E_OUTOFMEMORY; anything else gives E_FAIL.
  try {
    return dispatch_.Invoke(id, kind, args, result);
  } catch (const std::bad_alloc&) {
    return platform::E_OUTOFMEMORY;
  } catch (...) {
    return platform::E_FAIL;
  }
}

void Pop3Mail::SetSite(platform::ISite* site) {
  // site_ is a plain pointer: the control takes no reference of its own. A null site clears it and
  // skips the help file.
  site_ = site;
  if (site_) site_->SetHelpFile(App.HelpFile);
}

// Properties: every let stores the value as given and tells the host, even when unchanged.

template <class T>
void Pop3Mail::Store(T& field, T value, std::string_view name) {
  // The field is assigned before PropertyChanged fires, so a host that reads the property back
  // from inside OnPropertyChanged sees the new value.
  field = std::move(value);
  PropertyChanged(name);
}

void Pop3Mail::User(std::string New_User) {
  Store(settings_.user, std::move(New_User), "User");
}

void Pop3Mail::Password(std::string New_Password) {
  Store(settings_.password, std::move(New_Password), "Password");
}

void Pop3Mail::PopServer(std::string New_PopServer) {
  Store(settings_.popServer, std::move(New_PopServer), "PopServer");
}

void Pop3Mail::ConnectionTimeOut(std::int32_t New_ConnectionTimeOut) {
  Store(connectionTimeOut_, New_ConnectionTimeOut, "ConnectionTimeOut");
}

void Pop3Mail::PopPort(std::int32_t New_PopPort) {
  Store(settings_.popPort, New_PopPort, "PopPort");
}

void Pop3Mail::ReplyTimeOut(std::int32_t New_ReplyTimeOut) {
  Store(replyTimeOut_, New_ReplyTimeOut, "ReplyTimeOut");
}

// Checked by PopConnect, so any value can be stored.
void Pop3Mail::Security(std::int16_t New_Security) {
  Store(settings_.security, New_Security, "Security");
}

void Pop3Mail::TrustedCertificates(std::string New_TrustedCertificates) {
  Store(settings_.trustedCertificates, std::move(New_TrustedCertificates), "TrustedCertificates");
}

void Pop3Mail::AuthMethod(std::int16_t New_AuthMethod) {
  Store(settings_.authMethod, New_AuthMethod, "AuthMethod");
}

void Pop3Mail::TopLines(std::int32_t New_TopLines) {
  Store(topLines_, New_TopLines, "TopLines");
}

void Pop3Mail::DecodeMessages(bool New_DecodeMessages) {
  // Turning decoding on in a build without the decoder raises Error; the old value stays and no
  // PropertyChanged fires. Turning it off is always stored.
  if (New_DecodeMessages && !decoding::Available()) return RaiseError(texts::DecodingUnavailable);
  Store(decodeMessages_, New_DecodeMessages, "DecodeMessages");
}

void Pop3Mail::AttachmentFolder(std::string New_AttachmentFolder) {
  Store(attachmentFolder_, std::move(New_AttachmentFolder), "AttachmentFolder");
}

// Checked by PopConnect, so any value can be stored.
void Pop3Mail::ProxyType(std::int16_t New_ProxyType) {
  Store(proxyType_, New_ProxyType, "ProxyType");
}

void Pop3Mail::ProxyServer(std::string New_ProxyServer) {
  Store(proxyServer_, std::move(New_ProxyServer), "ProxyServer");
}

void Pop3Mail::ProxyPort(std::int32_t New_ProxyPort) {
  Store(proxyPort_, New_ProxyPort, "ProxyPort");
}

void Pop3Mail::ProxyUser(std::string New_ProxyUser) {
  Store(proxyUser_, std::move(New_ProxyUser), "ProxyUser");
}

void Pop3Mail::ProxyPassword(std::string New_ProxyPassword) {
  Store(proxyPassword_, std::move(New_ProxyPassword), "ProxyPassword");
}

void Pop3Mail::TraceProtocol(bool New_TraceProtocol) {
  Store(traceProtocol_, New_TraceProtocol, "TraceProtocol");
}

void Pop3Mail::MailStore(std::string New_MailStore) {
  Store(mailStore_, std::move(New_MailStore), "MailStore");
}

void Pop3Mail::LeaveOnServer(bool New_LeaveOnServer) {
  Store(leaveOnServer_, New_LeaveOnServer, "LeaveOnServer");
}

void Pop3Mail::Utf8Mode(bool New_Utf8Mode) {
  Store(settings_.utf8Mode, New_Utf8Mode, "Utf8Mode");
}

void Pop3Mail::PropertyChanged(std::string_view name) {
  // Without a site, the change is stored but nobody is told.
  if (site_) site_->OnPropertyChanged(name);
}

// Hosting events.

void Pop3Mail::UserControl_Initialize() {
  // A new control takes over the thread's one tracked connection: the record is reset and
  // belongs to nobody until the next PopConnect.
  PopState.ConnState = Closed;
  // CmdNone means no command is in progress, so an owed CommandComplete of the control that used
  // the record before is dropped along with the rest.
  PopState.CurCommand = CmdNone;
  RecordOwner = nullptr;
  // The whole retrieval record returns to its defaults, including pipelining, which is back to
  // unknown.
  Retrieval = RetrievalRecord{};
}

// Fields are assigned directly rather than through the lets, so initialising a new control fires
// no PropertyChanged.
void Pop3Mail::UserControl_InitProperties() {
  settings_.user.clear();
  settings_.password.clear();
  settings_.popServer.clear();
  connectionTimeOut_ = DefaultConnectionTimeOut;
  settings_.popPort = DefaultPopPort;
  replyTimeOut_ = DefaultReplyTimeOut;
  settings_.security = SecurityNone;
  settings_.trustedCertificates.clear();
  settings_.authMethod = AuthUserPass;
  topLines_ = DefaultTopLines;
  decodeMessages_ = false;
  attachmentFolder_.clear();
  proxyType_ = ProxyNone;
  proxyServer_.clear();
  proxyPort_ = DefaultProxyPort;
  proxyUser_.clear();
  proxyPassword_.clear();
  traceProtocol_ = false;
  mailStore_.clear();
  leaveOnServer_ = DefaultLeaveOnServer;
  settings_.utf8Mode = false;
}

namespace {

// A saved value converted to `type`; a value that is missing or will not convert gives `def`,
// so a damaged window still loads.
Variant ReadAs(platform::IPropertyBag& bag, std::string_view name, const Variant& def, VarType type) {
  Variant value;
  Variant converted;
  // A failed read and a failed conversion both give the default. For example, PopPort saved as
  // "abc" fails ChangeType to Long, so the control loads with port 110.
  if (platform::Failed(bag.Read(name, value, def)) ||
      platform::Failed(platform::ChangeType(value, type, converted))) {
    return def;
  }
  return converted;
}

std::string ReadString(platform::IPropertyBag& bag, std::string_view name) {
  // A missing or unconvertible string loads as empty.
  return ReadAs(bag, name, Variant::String(""), VarType::String).AsString();
}

std::int32_t ReadLong(platform::IPropertyBag& bag, std::string_view name, std::int32_t def) {
  return ReadAs(bag, name, Variant::Long(def), VarType::Long).AsLong();
}

std::int16_t ReadInteger(platform::IPropertyBag& bag, std::string_view name, std::int16_t def) {
  return ReadAs(bag, name, Variant::Integer(def), VarType::Integer).AsInteger();
}

bool ReadBoolean(platform::IPropertyBag& bag, std::string_view name, bool def) {
  return ReadAs(bag, name, Variant::Boolean(def), VarType::Boolean).AsBoolean();
}

}  // namespace

// As in InitProperties, fields are set directly with no notification, and nothing here is
// range-checked. ProxyPassword is not read, so it keeps the value it already had.
void Pop3Mail::UserControl_ReadProperties(platform::IPropertyBag& PropBag) {
  settings_.user = ReadString(PropBag, "User");
  settings_.password = ReadString(PropBag, "Password");
  settings_.popServer = ReadString(PropBag, "PopServer");
  connectionTimeOut_ = ReadLong(PropBag, "ConnectionTimeOut", DefaultConnectionTimeOut);
  settings_.popPort = ReadLong(PropBag, "PopPort", DefaultPopPort);
  replyTimeOut_ = ReadLong(PropBag, "ReplyTimeOut", DefaultReplyTimeOut);
  settings_.security = ReadInteger(PropBag, "Security", SecurityNone);
  settings_.trustedCertificates = ReadString(PropBag, "TrustedCertificates");
  settings_.authMethod = ReadInteger(PropBag, "AuthMethod", AuthUserPass);
  topLines_ = ReadLong(PropBag, "TopLines", DefaultTopLines);
  // A build without the decoder reads a saved True as False, as setting it would leave it.
  decodeMessages_ = ReadAs(PropBag, "DecodeMessages", Variant::Boolean(false), VarType::Boolean)
                        .AsBoolean() &&
                    decoding::Available();
  attachmentFolder_ = ReadString(PropBag, "AttachmentFolder");
  mailStore_ = ReadString(PropBag, "MailStore");
  // A missing LeaveOnServer loads as true, so a saved window that lacks it keeps messages on the
  // server.
  leaveOnServer_ = ReadAs(PropBag, "LeaveOnServer", Variant::Boolean(DefaultLeaveOnServer),
                          VarType::Boolean)
                       .AsBoolean();
  proxyType_ = ReadInteger(PropBag, "ProxyType", ProxyNone);
  proxyServer_ = ReadString(PropBag, "ProxyServer");
  proxyPort_ = ReadLong(PropBag, "ProxyPort", DefaultProxyPort);
  proxyUser_ = ReadString(PropBag, "ProxyUser");
  traceProtocol_ = ReadBoolean(PropBag, "TraceProtocol", false);
  settings_.utf8Mode = ReadAs(PropBag, "Utf8Mode", Variant::Boolean(false), VarType::Boolean).AsBoolean();
}

// Each value is written with its default beside it. Every Write result is discarded, so one failed
// property does not stop the rest from being saved.
void Pop3Mail::UserControl_WriteProperties(platform::IPropertyBag& PropBag) {
  // The password is never saved.
  (void)PropBag.Write("User", Variant::String(settings_.user), Variant::String(""));
  (void)PropBag.Write("PopServer", Variant::String(settings_.popServer), Variant::String(""));
  (void)PropBag.Write("ConnectionTimeOut", Variant::Long(connectionTimeOut_),
                      Variant::Long(DefaultConnectionTimeOut));
  (void)PropBag.Write("PopPort", Variant::Long(settings_.popPort), Variant::Long(DefaultPopPort));
  (void)PropBag.Write("ReplyTimeOut", Variant::Long(replyTimeOut_),
                      Variant::Long(DefaultReplyTimeOut));
  (void)PropBag.Write("Security", Variant::Integer(settings_.security), Variant::Integer(SecurityNone));
  (void)PropBag.Write("TrustedCertificates", Variant::String(settings_.trustedCertificates),
                      Variant::String(""));
  (void)PropBag.Write("AuthMethod", Variant::Integer(settings_.authMethod),
                      Variant::Integer(AuthUserPass));
  (void)PropBag.Write("TopLines", Variant::Long(topLines_), Variant::Long(DefaultTopLines));
  (void)PropBag.Write("DecodeMessages", Variant::Boolean(decodeMessages_), Variant::Boolean(false));
  (void)PropBag.Write("AttachmentFolder", Variant::String(attachmentFolder_), Variant::String(""));
  (void)PropBag.Write("MailStore", Variant::String(mailStore_), Variant::String(""));
  (void)PropBag.Write("LeaveOnServer", Variant::Boolean(leaveOnServer_),
                      Variant::Boolean(DefaultLeaveOnServer));
  // Nor is the proxy's password.
  (void)PropBag.Write("ProxyType", Variant::Integer(proxyType_), Variant::Integer(ProxyNone));
  (void)PropBag.Write("ProxyServer", Variant::String(proxyServer_), Variant::String(""));
  (void)PropBag.Write("ProxyPort", Variant::Long(proxyPort_), Variant::Long(DefaultProxyPort));
  (void)PropBag.Write("ProxyUser", Variant::String(proxyUser_), Variant::String(""));
  (void)PropBag.Write("TraceProtocol", Variant::Boolean(traceProtocol_), Variant::Boolean(false));
  (void)PropBag.Write("Utf8Mode", Variant::Boolean(settings_.utf8Mode), Variant::Boolean(false));
}

void Pop3Mail::UserControl_Resize() {
  // The control keeps a fixed size whatever the host asks; the host raises Resize again only
  // when a size actually changes, so the nested call changes nothing more.
  if (!site_) return;
  // These calls may raise Resize again. The nested call sets the same size, so it changes nothing.
  site_->SetWidth(WidthTwips);
  site_->SetHeight(HeightTwips);
}

void Pop3Mail::UserControl_Terminate() {
  // Ending a control whose connection is already over is no error: it ends quietly.
  if (OwnsRecord() && PopState.ConnState != Closed) return CloseConnection();
  // Otherwise a connection held on this control's own socket is dropped, and the thread's record
  // is left untouched.
  DropOwnConnection();
  Timer1->SetEnabled(false);
}

void Pop3Mail::ShowAbout() {
  // A handler running during the modal wait may ask again; the window already shows.
  if (AboutWindow) return;
  const ModalWindowFactory make = AboutWindowFactory();
  // With no factory installed, ShowAbout does nothing.
  if (!make) return;
  // The modal wait can run host handlers that release the control; self keeps it alive until the
  // window closes.
  platform::Ref<Pop3Mail> self(this);
  std::unique_ptr<IModalWindow> window = make();
  AboutWindow = window.get();
  window->ShowModal();
  // AboutWindow is cleared before the window is destroyed at the end of the scope.
  AboutWindow = nullptr;
}

// Events.

void Pop3Mail::Raise(platform::DispId id, std::span<Variant> args) {
  // Flushing first keeps the order the host sees: the trace lines queued before this event are
  // raised before it.
  FlushTrace();
  RaiseNow(id, args);
}

void Pop3Mail::RaiseNow(platform::DispId id, std::span<Variant> args) {
  // With no site, the event is dropped; RaiseNow does not flush the trace queue itself.
  if (!site_) return;
  // What a host's handler throws ends there: the control goes on with the reply it was
  // handling, so the next Command is accepted as usual.
  try {
    site_->RaiseEvent(id, args);
  } catch (...) {
  }
}

void Pop3Mail::RaiseError(std::string_view text) {
  std::string ErrorStr(text);
  // The event gets a reference to a local copy, so a handler that assigns to its argument changes
  // only ErrorStr. The locals outlive the call because RaiseEvent returns before they go out of
  // scope.
  Variant args[] = {Variant::RefString(&ErrorStr)};
  Raise(eventid::Error, args);
}

void Pop3Mail::RaisePopMessage(std::string_view msg, std::int16_t number, std::int32_t size) {
  std::string Msg(msg);
  std::int16_t Number = number;
  std::int32_t Size = size;
  // All three arguments are by reference to local copies, so whatever a handler writes to them is
  // discarded when the function returns.
  Variant args[] = {Variant::RefString(&Msg), Variant::RefInteger(&Number),
                    Variant::RefLong(&Size)};
  Raise(eventid::PopMessage, args);
}

void Pop3Mail::RaiseMessageUid(std::int16_t number, std::string_view uid) {
  std::int16_t Number = number;
  std::string Uid(uid);
  // The number stays 16-bit here, as in PopMessage, while the uid is passed as a string copy the
  // handler may change freely.
  Variant args[] = {Variant::RefInteger(&Number), Variant::RefString(&Uid)};
  Raise(eventid::MessageUid, args);
}

}  // namespace mirvo
