// SPDX-License-Identifier: MIT
#include "platform/win32/WinSocket.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace platform::win32 {

namespace {

// How long Close waits for the system to take bytes still queued.
constexpr DWORD kCloseGraceMs = 5000;
// A proxy's answer to CONNECT longer than this is not one.
constexpr std::size_t kMaxProxyReply = 64 * 1024;
// Width of the low field of a posted WPARAM that holds the Work value; the bits above it carry the
// generation, so at most 16 Work values fit. For example, generation 3 with Work 2 posts (3 << 4)
// | 2 = 50.
constexpr unsigned kWorkBits = 4;

// Port 0 and anything above 65535 are refused before any lookup starts.
bool ValidPort(std::int32_t port) { return port >= 1 && port <= 65535; }

// Converts in two passes: the first call measures the UTF-16 length, the second fills a buffer of
// exactly that size. A failed measurement gives an empty string rather than an error.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// The mirror of Wide: it measures, then converts into a buffer of the measured size, and a failed
// measurement gives an empty string.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

// The system's reason for a Winsock error in a few words: the usual ones as every system words
// them, the rest as Windows does.
std::string Reason(int error) {
  // WSAHOST_NOT_FOUND and WSANO_DATA share one message; codes not listed fall through to the
  // system text below.
  switch (error) {
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAENETUNREACH:
      return "Network unreachable";
    case WSAEHOSTUNREACH:
      return "Host unreachable";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Connection aborted";
    case WSAEADDRNOTAVAIL:
      return "Address not available";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "Host not found";
    default:
      break;
  }
  wchar_t* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so it is released with
  // LocalFree whether or not it converted to anything.
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out = size > 0 && text ? Narrow(std::wstring_view(text, size)) : std::string();
  if (text) LocalFree(text);
  // Trailing line breaks, spaces and periods are stripped, so a text ending in ".\r\n" loses all
  // three characters.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // When the system has no text for the code, the number itself is reported, as in "Socket error
  // 10099".
  return out.empty() ? "Socket error " + std::to_string(error) : out;
}

// Base64 with '=' padding, used for HTTP Basic credentials. Each group of three bytes gives four
// digits; a tail of one byte gives two digits and "==", a tail of two gives three digits and "=".
// For example, "ab" (0x61 0x62) packs into v = 0x616200 and encodes as "YWI=".
std::string Base64(std::string_view bytes) {
  static constexpr char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The condition i + 2 < size keeps the loop to whole triples, so its three reads never pass the
  // end.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += Digits[(v >> 18) & 63];
    out += Digits[(v >> 12) & 63];
    out += Digits[(v >> 6) & 63];
    out += Digits[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += Digits[(v >> 18) & 63];
    out += Digits[(v >> 12) & 63];
    // The third digit exists only when two tail bytes are present; with one byte it is padding.
    out += i + 1 < bytes.size() ? Digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// What a SOCKS5 server's reply code means, in the words hosts see on Linux too.
std::string SocksReply(unsigned char code) {
  switch (code) {
    case 1:
      return "General SOCKSv5 server failure";
    case 2:
      return "Connection not allowed by SOCKSv5 server";
    case 3:
      return "Network unreachable";
    case 4:
      return "Host unreachable";
    case 5:
      return "Connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "SOCKSv5 command not supported";
    case 8:
      return "Address type not supported";
    default:
      break;
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out = "Unknown SOCKSv5 proxy error code 0x";
  // A code below 16 gets a single hex digit, so 9 prints as 0x9 and 255 as 0xff.
  if (code >= 16) out += Digits[code >> 4];
  out += Digits[code & 15];
  return out;
}

// Reads the file `path` (UTF-8) whole; false when it cannot be read.
bool ReadFile(std::string_view path, std::string& out) {
  // Sharing both read and write lets a trust file that another program holds open still be read.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // A path that names a directory counts as unreadable.
  bool ok = GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  char buf[16 * 1024];
  while (ok) {
    DWORD got = 0;
    // Reading stops at end of file (zero bytes read) or on a read error. The 16 MiB cap is checked
    // after each append, and the handle is closed on every path below.
    if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    out.append(buf, got);
    // A trust file is small; anything this big is not one.
    if (out.size() > 16 * 1024 * 1024) ok = false;
  }
  CloseHandle(file);
  return ok;
}

// The certificates of a PEM text, in DER; blocks that do not hold a certificate are left out.
std::vector<std::string> PemCertificates(std::string_view pem) {
  static constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view End = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  // Each pass looks for the next BEGIN marker from where the last END marker finished. A BEGIN
  // with no END after it stops the scan, so that last block is left out.
  for (std::size_t at = pem.find(Begin); at != std::string_view::npos; at = pem.find(Begin, at)) {
    const std::size_t body = at + Begin.size();
    const std::size_t end = pem.find(End, body);
    if (end == std::string_view::npos) break;
    // Only the text between the markers is decoded. The first call measures the DER size, and the
    // second decodes into a buffer of that size.
    const std::string text(pem.substr(body, end - body));
    DWORD size = 0;
    if (CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                             nullptr, &size, nullptr, nullptr) && size > 0) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                               reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
        der.resize(size);
        // The DER is kept only if Windows parses it as an X.509 certificate; the parsed context
        // serves only as that check and is freed at once.
        if (PCCERT_CONTEXT certificate = CertCreateCertificateContext(
                X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size)) {
          CertFreeCertificateContext(certificate);
          out.push_back(std::move(der));
        }
      }
    }
    at = end + End.size();
  }
  return out;
}

// The literal address `host` stands for, when it is one: 4 or 16 bytes, else empty.
std::string LiteralAddress(const std::string& host) {
  // inet_pton yields the address in network byte order, so the 4 or 16 bytes can go straight into
  // a SOCKS request. A host name matches neither form and yields empty.
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), 16);
  return {};
}

}  // namespace

// The window's callback holds its own handle to the alive_ flag, so a message dispatched after the
// destructor has cleared it is dropped instead of reaching a destroyed object.
WinSocket::WinSocket()
    : window_([this, alive = alive_](UINT message, WPARAM wParam, LPARAM lParam) {
        if (*alive) OnMessage(message, wParam, lParam);
      }) {
  WSADATA data{};
  // started_ records whether Winsock started, so the destructor calls WSACleanup only after a
  // successful WSAStartup, and Open refuses to run without it.
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// alive_ is cleared first so that any message dispatched during the close is ignored; Shut(true)
// then tries to send what is still queued.
WinSocket::~WinSocket() {
  *alive_ = false;
  Shut(true);
  if (started_) WSACleanup();
}

SocketStatus WinSocket::Connect() { return Open(false); }

SocketStatus WinSocket::ConnectEncrypted() { return Open(true); }

SocketStatus WinSocket::Open(bool encrypted) {
  // The checks run before any state changes: an attempt already under way is Busy, while a missing
  // host, a bad port, an incomplete proxy, or no Winsock or window is Failed.
  if (stage_ != Stage::Idle) return SocketStatus::Busy;
  if (host_.empty() || !ValidPort(port_)) return SocketStatus::Failed;
  if (Proxied() && (proxy_.host.empty() || !ValidPort(proxy_.port))) return SocketStatus::Failed;
  if (!started_ || !window_.Handle()) return SocketStatus::Failed;
  Shut(false);  // what is left of an attempt that failed
  // Shut leaves plain_ alone, so bytes the owner had not fetched stay readable until the next Open
  // drops them here.
  plain_.clear();
  wantTls_ = encrypted;
  // Credentials go to an HTTP proxy only after it answers 407, and each new attempt starts without
  // them.
  httpCredentials_ = false;
  stage_ = Stage::Connecting;
  // Looking the name up and connecting start from the message loop, so every outcome is
  // reported from there.
  Later(StartConnect);
  return SocketStatus::Ok;
}

void WinSocket::Later(Work work) {
  // Tags the posted work with the current generation. Shut and a restarted proxy attempt raise the
  // generation, so OnMessage recognises work posted for an earlier connection and drops it.
  window_.Later(static_cast<WPARAM>((static_cast<WPARAM>(generation_) << kWorkBits) | work));
}

void WinSocket::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == MessageWindow::LaterMessage) {
    const WPARAM mask = std::numeric_limits<WPARAM>::max() >> kWorkBits;
    // The generation is masked to the bits that survive the shift, so the comparison still holds
    // once the generation no longer fits beside the Work bits.
    if ((wParam >> kWorkBits) != (static_cast<WPARAM>(generation_) & mask)) return;
    switch (static_cast<Work>(wParam & ((1u << kWorkBits) - 1))) {
      case StartConnect:
        return OnStartConnect();
      case AnnounceData:
        dataScheduled_ = false;
        return NotifyData();
      case ReadMore:
        return ReadSome(false);
      case ReportLost:
        return OnPeerClosed(lostError_);
      case ReportTlsFailed:
        return FailTls(layer_ ? layer_->Failure() : TlsFailure::Handshake,
                       layer_ ? layer_->Reason() : std::string("TLS is not available"));
    }
    return;
  }
  // Socket notifications carry the socket in wParam; one for a closed socket, or under another
  // message number, is ignored.
  if (message != socketMessage_ || static_cast<SOCKET>(wParam) != socket_) return;
  const int error = WSAGETSELECTERROR(lParam);
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_CONNECT:
      return OnConnectDone(error);
    case FD_READ:
      // An FD_READ carrying an error is treated like the peer going away.
      if (error != 0) return OnPeerClosed(error);
      return ReadSome(false);
    case FD_WRITE: {
      // FD_WRITE means the send buffer has room again, so the queue held back by WSAEWOULDBLOCK is
      // flushed; a send error is handled as a lost connection.
      int failed = error;
      if (failed == 0 && FlushOut(failed)) return;
      return OnPeerClosed(failed);
    }
    case FD_CLOSE: {
      // The remaining bytes are read first, so data sent just before the close is still processed.
      // Reading may call the owner, which could destroy this object or start over; the saved flag
      // and generation detect both, and then the close is not reported.
      const auto alive = alive_;
      const auto generation = generation_;
      ReadSome(true);
      if (!*alive || generation != generation_ || stage_ == Stage::Idle) return;
      return OnPeerClosed(error);
    }
    default:
      return;
  }
}

void WinSocket::OnStartConnect() {
  // Through a proxy, only the proxy's name is looked up here; the server's name goes to the proxy
  // inside the SOCKS or CONNECT request.
  const std::string& host = Proxied() ? proxy_.host : host_;
  const std::int32_t port = Proxied() ? proxy_.port : port_;
  addresses_.clear();
  nextAddress_ = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // getaddrinfo is synchronous, so the lookup runs to its end inside this message-loop call.
  const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (error != 0 || !found) {
    // A lookup that returns no error but no entries is reported as host not found.
    return FailConnect(error != 0 ? error : WSAHOST_NOT_FOUND);
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Each result is copied into addresses_ so the list outlives freeaddrinfo; an entry longer
    // than sockaddr_storage is skipped.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addresses_.emplace_back(address, static_cast<int>(a->ai_addrlen));
  }
  freeaddrinfo(found);
  TryNextAddress();
}

void WinSocket::TryNextAddress() {
  // Addresses are tried in lookup order. Failing to create, register or start connecting one moves
  // on to the next and remembers its error. Only when the list runs out is that last error
  // reported, or WSAECONNREFUSED if none was recorded.
  while (nextAddress_ < addresses_.size()) {
    const auto& [address, length] = addresses_[nextAddress_++];
    const SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      lastError_ = WSAGetLastError();
      continue;
    }
    // Makes the socket nonblocking; its notifications come to the window.
    socketMessage_ = MessageWindow::FirstSocketMessage +
                     (socketMessage_ + 1 - MessageWindow::FirstSocketMessage) % MessageWindow::SocketMessages;
    // Each new socket takes the next message number in the window's range, wrapping around;
    // OnMessage matches notifications on this number together with the handle.
    if (WSAAsyncSelect(s, window_.Handle(), socketMessage_,
                       FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      lastError_ = WSAGetLastError();
      closesocket(s);
      continue;
    }
    // On a nonblocking socket connect normally fails with WSAEWOULDBLOCK; that counts as started,
    // and any other error counts as this address failing.
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      lastError_ = WSAGetLastError();
      closesocket(s);
      continue;
    }
    socket_ = s;
    return;  // FD_CONNECT tells how it went
  }
  FailConnect(lastError_ != 0 ? lastError_ : WSAECONNREFUSED);
}

void WinSocket::OnConnectDone(int error) {
  // An FD_CONNECT outside the Connecting stage is stale and ignored.
  if (stage_ != Stage::Connecting) return;
  if (error == 0) return OnTcpUp();
  lastError_ = error;
  // Notifications are switched off before the socket closes, so nothing more arrives for it; then
  // the next address is tried.
  WSAAsyncSelect(socket_, window_.Handle(), 0, 0);
  closesocket(std::exchange(socket_, INVALID_SOCKET));
  TryNextAddress();
}

void WinSocket::OnTcpUp() {
  // Once TCP is up, a proxy gets its own handshake first; without one, the tunnel is ready at
  // once.
  if (proxy_.kind == ProxyKind::Socks5) {
    stage_ = Stage::Socks5Greeting;
    // Version 5, then the methods offered: none, and user name and password when there is one.
    Queue(proxy_.user.empty() ? std::string_view("\x05\x01\x00", 3) : std::string_view("\x05\x02\x00\x02", 4));
  } else if (proxy_.kind == ProxyKind::HttpConnect) {
    stage_ = Stage::HttpConnect;
    SendHttpConnect();
  } else {
    OnTunnelReady();
  }
}

void WinSocket::SendSocksRequest() {
  stage_ = Stage::Socks5Connect;
  // CONNECT to the server: an address as one, a name as a name for the proxy to look up.
  std::string request("\x05\x01\x00", 3);
  const std::string address = LiteralAddress(host_);
  if (address.size() == 4) {
    request += '\x01';
    request += address;
  } else if (address.size() == 16) {
    request += '\x04';
    request += address;
  } else {
    request += '\x03';
    // A host name is cut to 255 bytes, the most that one length byte can state.
    request += static_cast<char>(std::min<std::size_t>(host_.size(), 255));
    request.append(host_, 0, 255);
  }
  // The port goes high byte first, so port 443 is sent as 0x01 0xBB.
  request += static_cast<char>((port_ >> 8) & 0xFF);
  request += static_cast<char>(port_ & 0xFF);
  Queue(request);
}

void WinSocket::SendHttpConnect() {
  const bool v6 = LiteralAddress(host_).size() == 16;
  // A literal IPv6 host is bracketed so its colons stay apart from the port: host ::1 with port
  // 8080 becomes [::1]:8080. The same authority goes in the request line and the Host header.
  const std::string authority = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (httpCredentials_) {
    request += "Proxy-Authorization: Basic " + Base64(proxy_.user + ":" + proxy_.password) + "\r\n";
  }
  request += "\r\n";
  Queue(request);
}

void WinSocket::OnTunnelReady() {
  // With TLS wanted, the handshake starts at once, and bytes the proxy stage left in raw_ are fed
  // to it. Otherwise the connection is open and the owner is told.
  if (wantTls_) {
    tls_ = Tls::Connecting;
    stage_ = Stage::Handshake;
    layer_ = MakeSchannelLayer(host_, trustedDer_);
    std::string out;
    // Unlike StartEncryption, which posts the failure, this path reports a failed start directly.
    if (!layer_ || layer_->Begin(out) == TlsStep::Failed) {
      return FailTls(layer_ ? layer_->Failure() : TlsFailure::Handshake,
                     layer_ ? layer_->Reason() : std::string("TLS is not available"));
    }
    Queue(out);
    if (!raw_.empty()) ProcessHandshake();
    return;
  }
  stage_ = Stage::Open;
  established_ = true;
  // SocketConnected may close or reopen this socket, so buffered bytes are processed only if the
  // object and the same connection survived the call.
  const auto alive = alive_;
  const auto generation = generation_;
  if (events_) events_->SocketConnected();
  if (*alive && generation == generation_ && !raw_.empty()) Process();
}

// Reads until recv has nothing more, then hands everything read to Process in one go.
void WinSocket::ReadSome(bool closing) {
  if (socket_ == INVALID_SOCKET) return;
  char buf[16 * 1024];
  bool got = false;
  for (;;) {
    // Room is kept only for data the owner reads; a closing connection is read to its end.
    if (!closing && stage_ == Stage::Open && plain_.size() + raw_.size() >= kReadBufferBytes) {
      // readPaused_ makes GetData post ReadMore once the owner drains plain_, so reading resumes
      // even without a new notification.
      readPaused_ = true;
      break;
    }
    const int n = recv(socket_, buf, sizeof buf, 0);
    if (n > 0) {
      raw_.append(buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    // recv returning 0 means the peer finished sending; the loop simply ends and FD_CLOSE reports
    // it. A real error is posted for the message loop, except while closing, where the caller
    // reports the close itself.
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK && !closing) {
      lostError_ = WSAGetLastError();
      Later(ReportLost);
    }
    break;
  }
  if (got) Process();
}

void WinSocket::Process() {
  // Hands the new bytes in raw_ to the current stage. Once the connection is open, they become
  // plain text, either decrypted or moved over as they are.
  switch (stage_) {
    case Stage::Socks5Greeting:
    case Stage::Socks5Auth:
    case Stage::Socks5Connect:
      return ProcessSocks();
    case Stage::HttpConnect:
      return ProcessHttp();
    case Stage::Handshake:
      return ProcessHandshake();
    case Stage::Open:
      if (tls_ == Tls::On) {
        // A corrupt record or a close_notify from the peer ends the connection with no socket
        // error.
        if (!layer_->Decrypt(raw_, plain_)) {
          lostError_ = 0;
          return Lost();
        }
      } else {
        plain_ += raw_;
        raw_.clear();
      }
      return NotifyData();
    case Stage::Idle:
    case Stage::Connecting:
      return;
  }
}

void WinSocket::ProcessSocks() {
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(raw_[i]); };
  if (stage_ == Stage::Socks5Greeting) {
    // Each stage waits until its whole reply is buffered; a short read returns, and the next read
    // resumes here.
    if (raw_.size() < 2) return;
    if (byte(0) != 5) return FailProxy("SOCKS version 5 protocol error");
    const unsigned char method = byte(1);
    raw_.erase(0, 2);
    // Only method 0 or method 2 is accepted, and method 2 only when a user name is set; any other
    // choice fails.
    if (method == 0) return SendSocksRequest();
    if (method == 2 && !proxy_.user.empty()) {
      stage_ = Stage::Socks5Auth;
      // The sub-negotiation is version byte 1, then the user name and the password, each preceded
      // by its length and cut at 255 bytes.
      std::string auth("\x01", 1);
      auth += static_cast<char>(std::min<std::size_t>(proxy_.user.size(), 255));
      auth.append(proxy_.user, 0, 255);
      auth += static_cast<char>(std::min<std::size_t>(proxy_.password.size(), 255));
      auth.append(proxy_.password, 0, 255);
      return Queue(auth);
    }
    return FailProxy("Proxy authentication failed");
  }
  if (stage_ == Stage::Socks5Auth) {
    if (raw_.size() < 2) return;
    // Only the status byte is checked; zero means accepted.
    const bool accepted = byte(1) == 0;
    raw_.erase(0, 2);
    if (!accepted) return FailProxy("Proxy authentication failed");
    return SendSocksRequest();
  }
  // The reply to CONNECT: version, code, reserved, then the address the proxy bound.
  if (raw_.size() < 5) return;
  if (byte(0) != 5) return FailProxy("SOCKS version 5 protocol error");
  if (byte(1) != 0) return FailProxy(SocksReply(byte(1)));
  std::size_t size = 0;
  // The bound address's length depends on its type byte: 4 for type 1, a length byte plus that
  // many for type 3, and 16 for type 4. Each comes after the 4-byte header and before a 2-byte
  // port; an 11-byte name gives 4 + 1 + 11 + 2 = 18. The 5-byte check above makes byte(4)
  // readable.
  switch (byte(3)) {
    case 1:
      size = 4 + 4 + 2;
      break;
    case 3:
      size = 4 + 1 + byte(4) + 2;
      break;
    case 4:
      size = 4 + 16 + 2;
      break;
    default:
      return FailProxy("SOCKS version 5 protocol error");
  }
  if (raw_.size() < size) return;
  // Anything after the reply already belongs to the tunnelled server and stays in raw_.
  raw_.erase(0, size);
  OnTunnelReady();
}

void WinSocket::ProcessHttp() {
  const std::size_t end = raw_.find("\r\n\r\n");
  // Waits for the blank line that ends the proxy's headers; once more than kMaxProxyReply bytes
  // arrive without it, the reply is rejected.
  if (end == std::string::npos) {
    if (raw_.size() > kMaxProxyReply) FailProxy("Error communicating with HTTP proxy");
    return;
  }
  // "HTTP/1.1 200 Connection established"
  int status = 0;
  // The status is the three characters after the first space. A non-digit drives it negative, so
  // it matches no case below; "HTTP/1.1 407 ..." gives 407. The check space + 4 <= end keeps those
  // three characters inside the headers.
  const std::size_t space = raw_.find(' ');
  if (raw_.starts_with("HTTP/") && space != std::string::npos && space + 4 <= end) {
    for (std::size_t i = space + 1; i < space + 4; ++i) {
      const char c = raw_[i];
      status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
    }
  }
  if (status >= 200 && status < 300) {
    // The headers and the blank line are dropped; the bytes after them already come from the
    // server.
    raw_.erase(0, end + 4);
    return OnTunnelReady();
  }
  // This retry happens only once: httpCredentials_ is now set, so a second 407 fails.
  if (status == 407 && !httpCredentials_ && !proxy_.user.empty()) {
    // Asked for credentials: again on a new connection, with them.
    httpCredentials_ = true;
    raw_.clear();
    out_.clear();
    WSAAsyncSelect(socket_, window_.Handle(), 0, 0);
    closesocket(std::exchange(socket_, INVALID_SOCKET));
    // Raising the generation voids work posted for the old socket, and the same resolved addresses
    // are tried again from the first.
    ++generation_;
    stage_ = Stage::Connecting;
    nextAddress_ = 0;
    return TryNextAddress();
  }
  switch (status) {
    case 407:
      return FailProxy("Authentication required");
    case 403:
    case 405:
      return FailProxy("Proxy denied connection");
    case 404:
      return FailProxy("Host not found");
    case 503:
      return FailProxy("Connection refused");
    default:
      return FailProxy("Error communicating with HTTP proxy");
  }
}

void WinSocket::ProcessHandshake() {
  std::string out;
  // The layer consumes what it can from raw_ and leaves a partial record there. Its output is
  // queued before the step is judged, failure included.
  const TlsStep step = layer_->Handshake(raw_, out);
  if (!out.empty()) Queue(out);
  if (step == TlsStep::Failed) return FailTls(layer_->Failure(), layer_->Reason());
  if (step == TlsStep::Done) OnHandshakeDone();
}

void WinSocket::OnHandshakeDone() {
  const Tls was = tls_;
  tls_ = Tls::On;
  stage_ = Stage::Open;
  const auto alive = alive_;
  const auto generation = generation_;
  // Tls::Connecting marks TLS from the start, so the owner first hears SocketConnected. A
  // handshake begun by StartEncryption on an open connection reports SocketEncrypted instead.
  if (was == Tls::Connecting) {
    established_ = true;
    if (events_) events_->SocketConnected();
  } else if (events_) {
    events_->SocketEncrypted();
  }
  // The owner's handler may have closed or destroyed this object, and then nothing more is done.
  if (!*alive || generation != generation_) return;
  // Records that came with the end of the handshake.
  if (!raw_.empty()) {
    if (!layer_->Decrypt(raw_, plain_)) return Lost();
  }
  // Plain text is announced from the message loop, not within this call chain.
  if (!plain_.empty()) ScheduleData();
}

void WinSocket::OnPeerClosed(int error) {
  // Maps a closed or failed connection to the failure kind of the stage it happened in.
  switch (stage_) {
    case Stage::Idle:
      return;
    case Stage::Connecting:
      return FailConnect(error != 0 ? error : WSAECONNREFUSED);
    case Stage::Socks5Greeting:
    case Stage::Socks5Auth:
    case Stage::Socks5Connect:
    case Stage::HttpConnect:
      return FailProxy("Connection to proxy closed prematurely");
    case Stage::Handshake:
      return FailTls(TlsFailure::Handshake,
                     error == WSAECONNRESET || error == WSAECONNABORTED ? "connection reset by server"
                                                                         : "the server closed the connection");
    case Stage::Open:
      return Lost();
  }
}

void WinSocket::Queue(std::string_view bytes) {
  // Bytes are appended and flushed at once as far as the socket takes them; the rest waits for
  // FD_WRITE.
  out_ += bytes;
  int error = 0;
  if (!FlushOut(error)) {
    // Reported from the message loop: this may run inside a call of the owner's.
    lostError_ = error;
    Later(ReportLost);
  }
}

bool WinSocket::FlushOut(int& error) {
  // Sends from the front of out_ in chunks of at most 1 MiB, keeping within send's int length, and
  // stops on WSAEWOULDBLOCK. Sent bytes are erased on every exit, so out_ holds only the unsent
  // rest. Returns false only on a real send error, with its code in error.
  std::size_t sent = 0;
  while (sent < out_.size() && socket_ != INVALID_SOCKET) {
    const int chunk = static_cast<int>(std::min<std::size_t>(out_.size() - sent, 1 << 20));
    const int n = send(socket_, out_.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) break;  // FD_WRITE says when there is room
    error = WSAGetLastError();
    out_.erase(0, sent);
    return false;
  }
  out_.erase(0, sent);
  return true;
}

void WinSocket::FailConnect(int error) {
  const bool toProxy = Proxied();
  ConnectFailure failure = ConnectFailure::Other;
  // Refused and not-found errors get their own kinds, and getaddrinfo's EAI_NONAME also counts as
  // not found.
  if (error == WSAECONNREFUSED) failure = ConnectFailure::Refused;
  if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA || error == EAI_NONAME) {
    failure = ConnectFailure::HostNotFound;
  }
  // The owner is told only after Shut, so stage_ is Idle and Open accepts a new attempt from
  // inside the handler.
  Shut(false);
  if (!events_) return;
  if (toProxy) {
    // Qt's words for the proxy itself failing, which the Linux build reports.
    if (failure == ConnectFailure::Refused) return events_->SocketProxyFailed("Connection to proxy refused");
    if (failure == ConnectFailure::HostNotFound) return events_->SocketProxyFailed("Proxy host not found");
    if (error == WSAETIMEDOUT) return events_->SocketProxyFailed("Connection to proxy timed out");
    return events_->SocketProxyFailed(Reason(error));
  }
  events_->SocketConnectFailed(failure, failure == ConnectFailure::HostNotFound ? "Host not found" : Reason(error));
}

void WinSocket::FailProxy(std::string reason) {
  // As in FailConnect, the socket is shut before the owner hears of it.
  Shut(false);
  if (events_) events_->SocketProxyFailed(reason);
}

void WinSocket::FailTls(TlsFailure failure, std::string reason) {
  Shut(false);
  if (events_) events_->SocketTlsFailed(failure, reason);
}

void WinSocket::Lost() {
  Shut(false);
  if (events_) events_->SocketClosed();
}

void WinSocket::NotifyData() {
  // A notification already running checks for newer bytes when it returns. Nothing is
  // announced while a handshake is under way.
  if (!established_ || inDataArrival_ || !events_ || tls_ == Tls::Starting || plain_.empty()) return;
  const std::size_t available = plain_.size();
  const auto alive = alive_;
  const auto generation = generation_;
  inDataArrival_ = true;
  readDuringArrival_ = 0;
  // The count passed is capped at INT32_MAX; the owner fetches the bytes with GetData.
  events_->SocketDataArrival(static_cast<std::int32_t>(
      std::min<std::size_t>(available, std::numeric_limits<std::int32_t>::max())));
  // If the handler destroyed this object, no member may be touched.
  if (!*alive) return;
  inDataArrival_ = false;
  // Bytes that came in while the handler ran (in a nested message loop) are announced once
  // control is back in the message loop.
  const std::size_t announced = generation == generation_ ? available - std::min(available, readDuringArrival_) : 0;
  if (plain_.size() > announced) ScheduleData();
}

void WinSocket::ScheduleData() {
  // At most one AnnounceData is pending; OnMessage clears dataScheduled_ before calling
  // NotifyData.
  if (dataScheduled_ || stage_ == Stage::Idle) return;
  dataScheduled_ = true;
  Later(AnnounceData);
}

SocketStatus WinSocket::SendData(std::string_view bytes) {
  // Nothing goes out while a handshake is under way.
  if (socket_ == INVALID_SOCKET || !established_ || stage_ != Stage::Open) return SocketStatus::NotConnected;
  // With TLS on, the plain bytes first become records; either way they join out_ behind anything
  // still queued.
  if (tls_ == Tls::On) {
    std::string records;
    if (!layer_->Encrypt(bytes, records)) return SocketStatus::Failed;
    Queue(records);
  } else {
    Queue(bytes);
  }
  return SocketStatus::Ok;
}

void WinSocket::GetData(std::string& into) {
  if (plain_.empty()) return;
  // Bytes taken during a data-arrival handler are counted for NotifyData. swap avoids a copy when
  // into is empty, and a paused reader is resumed from the message loop.
  if (inDataArrival_) readDuringArrival_ += plain_.size();
  if (into.empty()) {
    into.swap(plain_);
  } else {
    into += plain_;
  }
  plain_.clear();
  if (readPaused_) {
    readPaused_ = false;
    Later(ReadMore);
  }
}

void WinSocket::Close() { Shut(true); }

void WinSocket::Shut(bool graceful) {
  // Closes the socket and returns every connection field to idle; plain_ and trustedDer_ stay.
  // Raising generation_ voids work already posted for this connection.
  const SOCKET s = std::exchange(socket_, INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    // Notifications are cancelled first, because a socket still registered with WSAAsyncSelect
    // cannot be switched back to blocking.
    WSAAsyncSelect(s, window_.Handle(), 0, 0);
    // Only a graceful close of an established connection sends what is queued. The socket becomes
    // blocking with a 5-second send timeout, and sending stops at the first error or timeout.
    if (graceful && !out_.empty() && established_) {
      // Out before the connection ends, waiting a little for room if need be.
      u_long blocking = 0;
      ioctlsocket(s, FIONBIO, &blocking);
      const DWORD timeout = kCloseGraceMs;
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      std::size_t sent = 0;
      while (sent < out_.size()) {
        const int n = send(s, out_.data() + sent, static_cast<int>(std::min<std::size_t>(out_.size() - sent, 1 << 20)), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    // shutdown(SD_SEND) tells the peer that no more data follows before the handle closes.
    if (graceful) shutdown(s, SD_SEND);
    closesocket(s);
  }
  ++generation_;
  stage_ = Stage::Idle;
  tls_ = Tls::Off;
  layer_.reset();
  established_ = false;
  dataScheduled_ = false;
  readPaused_ = false;
  raw_.clear();
  out_.clear();
  addresses_.clear();
  nextAddress_ = 0;
  lastError_ = 0;
}

TrustStatus WinSocket::SetTrustedCertificates(std::string_view path) {
  // An empty path leaves only the system store. A file without a usable certificate keeps the
  // current list. The list takes effect at the next handshake, since each layer receives its own
  // copy.
  if (path.empty()) {
    trustedDer_.clear();
    return TrustStatus::Ok;
  }
  std::string text;
  if (!ReadFile(path, text)) return TrustStatus::Unreadable;
  std::vector<std::string> certificates = PemCertificates(text);
  if (certificates.empty()) return TrustStatus::NoCertificate;
  trustedDer_ = std::move(certificates);
  return TrustStatus::Ok;
}

SocketStatus WinSocket::StartEncryption() {
  if (socket_ == INVALID_SOCKET || !established_) return SocketStatus::NotConnected;
  // Only a plain connection can be upgraded; any TLS state other than Off is Busy.
  if (tls_ != Tls::Off) return SocketStatus::Busy;
  // Whatever came in before the handshake was sent in the clear and could have been put there
  // by anyone on the path; it must never be read as if it had come through TLS.
  raw_.clear();
  plain_.clear();
  // While stage_ is Handshake, SendData refuses, and Tls::Starting holds back data announcements
  // until the handshake completes.
  tls_ = Tls::Starting;
  stage_ = Stage::Handshake;
  layer_ = MakeSchannelLayer(host_, trustedDer_);
  std::string out;
  if (!layer_ || layer_->Begin(out) == TlsStep::Failed) {
    // The failure is posted rather than reported, so the owner's handler does not run inside its
    // own StartEncryption call; the call itself returns Ok.
    Later(ReportTlsFailed);
    return SocketStatus::Ok;
  }
  Queue(out);
  return SocketStatus::Ok;
}

}  // namespace platform::win32
