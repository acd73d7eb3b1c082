// SPDX-License-Identifier: MIT
// ISocket over Winsock 2: a nonblocking socket whose notifications (WSAAsyncSelect) arrive on
// a message-only window of the thread that made it, so every event comes from that thread's
// message loop and never from inside a call. Proxies (SOCKS5, HTTP CONNECT) are spoken here;
// TLS is a TlsLayer (Schannel) the socket feeds with bytes.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"
#include "platform/win32/MessageWindow.h"
#include "platform/win32/TlsLayer.h"

namespace platform::win32 {

class WinSocket final : public ISocket {
 public:
  // At most this many received bytes wait to be read; the peer is held back (by TCP) until
  // GetData makes room.
  static constexpr std::size_t kReadBufferBytes = 1 << 20;

  WinSocket();
  ~WinSocket() override;
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;

  void SetEvents(ISocketEvents* events) override { events_ = events; }
  void SetRemoteHost(std::string_view host) override { host_ = host; }
  void SetRemotePort(std::int32_t port) override { port_ = port; }
  void SetProxy(const ProxySettings& proxy) override { proxy_ = proxy; }
  // Failed when the host is empty or the port is outside 1..65535, and so for the proxy's.
  [[nodiscard]] SocketStatus Connect() override;
  [[nodiscard]] SocketStatus SendData(std::string_view bytes) override;
  void GetData(std::string& into) override;
  void Close() override;
  [[nodiscard]] TrustStatus SetTrustedCertificates(std::string_view path) override;
  [[nodiscard]] SocketStatus ConnectEncrypted() override;
  [[nodiscard]] SocketStatus StartEncryption() override;

 private:
  // Where the connection is: the TCP connection being made (to the server or the proxy), the
  // proxy's negotiation, a TLS handshake, or open for data.
  enum class Stage : std::uint8_t {
    Idle, Connecting, Socks5Greeting, Socks5Auth, Socks5Connect, HttpConnect, Handshake, Open
  };
  // Off: plain. Connecting: implicit TLS, handshake not done. Starting: TLS started on an
  // established connection, handshake not done. On: encrypted.
  enum class Tls : std::uint8_t { Off, Connecting, Starting, On };
  // Work put off until the message loop (MessageWindow::Later).
  enum Work : unsigned { StartConnect = 1, AnnounceData, ReadMore, ReportLost, ReportTlsFailed };

  [[nodiscard]] SocketStatus Open(bool encrypted);
  void OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Later(Work work);
  void OnStartConnect();
  void TryNextAddress();
  void OnConnectDone(int error);
  void OnTcpUp();
  // The path to the server is open (straight or through the proxy).
  void OnTunnelReady();
  void ReadSome(bool closing);
  // Takes what raw_ holds as far as the current stage can.
  void Process();
  void ProcessSocks();
  void ProcessHttp();
  void ProcessHandshake();
  void OnHandshakeDone();
  void OnPeerClosed(int error);
  void SendSocksRequest();
  void SendHttpConnect();
  void Queue(std::string_view bytes);
  // Sends what is queued as far as the system takes it; false with the error when it failed.
  bool FlushOut(int& error);
  void FailConnect(int error);
  void FailProxy(std::string reason);
  void FailTls(TlsFailure failure, std::string reason);
  void Lost();
  void NotifyData();
  void ScheduleData();
  // Ends the connection (sending what is queued first when `graceful`) and forgets its state;
  // unread bytes stay for GetData.
  void Shut(bool graceful);
  [[nodiscard]] bool Proxied() const { return proxy_.kind != ProxyKind::None; }

  ISocketEvents* events_ = nullptr;
  std::string host_;
  std::int32_t port_ = 0;
  ProxySettings proxy_;
  std::vector<std::string> trustedDer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MessageWindow window_;
  bool started_ = false;  // WSAStartup succeeded
  SOCKET socket_ = INVALID_SOCKET;
  // The message the current socket's notifications come under; each new socket takes the next.
  UINT socketMessage_ = MessageWindow::FirstSocketMessage;
  // Bumped whenever a connection ends, so work posted for an older one does nothing.
  std::uint32_t generation_ = 0;
  Stage stage_ = Stage::Idle;
  Tls tls_ = Tls::Off;
  bool wantTls_ = false;        // ConnectEncrypted
  bool httpCredentials_ = false;  // the CONNECT going out carries the proxy's credentials
  std::unique_ptr<TlsLayer> layer_;
  std::vector<std::pair<sockaddr_storage, int>> addresses_;
  std::size_t nextAddress_ = 0;
  int lastError_ = 0;
  int lostError_ = 0;
  std::string raw_;    // received, not yet taken by the proxy negotiation or TLS
  std::string plain_;  // received and not yet read by GetData
  std::string out_;    // queued to send
  bool established_ = false;
  bool inDataArrival_ = false;
  bool dataScheduled_ = false;
  bool readPaused_ = false;
  std::size_t readDuringArrival_ = 0;
};

}  // namespace platform::win32
