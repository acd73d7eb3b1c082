// SPDX-License-Identifier: MIT
// ISocket over QTcpSocket. TLS runs over the connection's own descriptor (DirectTls); through a
// proxy, whose tunnel Qt's socket keeps to itself, over QSslSocket. Lives on the thread whose
// event loop delivers its notifications.
#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QMetaObject>
#include <QSslCertificate>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/QtDirectTls.h"
#include "platform/Socket.h"

class QSslSocket;
class QTcpSocket;

namespace platform {

class QtSocket final : public ISocket {
 public:
  // At most this many received bytes wait in the socket to be read; the peer is held back
  // (by TCP) until GetData makes room.
  static constexpr std::int64_t kReadBufferBytes = 1 << 20;

  QtSocket();
  ~QtSocket() override;
  QtSocket(const QtSocket&) = delete;
  QtSocket& operator=(const QtSocket&) = delete;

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
  // Failed as Connect, or when Qt has no TLS backend.
  [[nodiscard]] SocketStatus ConnectEncrypted() override;
  [[nodiscard]] SocketStatus StartEncryption() override;

 private:
  enum class Retire : std::uint8_t { Now, Queued };
  // Off: plain. Connecting: implicit TLS, handshake not done. Starting: TLS started on an
  // established connection, handshake not done. On: encrypted.
  enum class Tls : std::uint8_t { Off, Connecting, Starting, On };

  [[nodiscard]] SocketStatus Open(bool encrypted);
  void Configure(QSslSocket* socket) const;
  void Wire(QTcpSocket* socket);
  void Unwire();
  // Cuts the current socket loose from this object and lets it close and delete itself.
  void Detach(Retire how);
  // Moves the established TCP connection of the plain socket over to DirectTls, without
  // closing it, and starts the handshake.
  [[nodiscard]] bool MoveToDirectTls();
  [[nodiscard]] bool Direct() const { return direct_ != nullptr; }
  // Received bytes waiting to be read.
  [[nodiscard]] std::int64_t Available() const;
  // The handshake is done: a connection with TLS from the first byte counts as connected now,
  // one that started TLS on the way as encrypted. False when the owner let go of the socket
  // from inside that event, or started another connection.
  [[nodiscard]] bool ReportEncrypted();
  void OnDirectEncrypted();
  void OnConnected();
  void OnLost();
  // The attempt ended before the connection was made (or, with TLS, before its handshake).
  void OnConnectFailed(QAbstractSocket::SocketError error);
  void OnEncrypted();
  // A handshake has begun (the TCP connection is up) and not finished.
  [[nodiscard]] bool Handshaking() const;
  void OnHandshakeEnded(QAbstractSocket::SocketError error);
  // Qt reports a reset and a close by the peer alike, and has let go of its descriptor by
  // then; a second descriptor of the connection, held while a handshake runs, still shows
  // which it was.
  void WatchHandshake();
  void EndHandshakeWatch();
  [[nodiscard]] bool PeerReset() const;
  void OnTlsFailed(TlsFailure failure, std::string reason);
  // The attempt through the proxy ended before the connection was made.
  void OnProxyFailed();
  [[nodiscard]] bool Proxied() const { return proxy_.kind != ProxyKind::None; }
  void NotifyData();
  void ScheduleData();

  ISocketEvents* events_ = nullptr;
  std::string host_;
  std::int32_t port_ = 0;
  ProxySettings proxy_;
  // A QSslSocket when the connection is or may become encrypted; a plain connection is a
  // QTcpSocket, so it never loads the TLS library.
  QTcpSocket* socket_ = nullptr;
  // The connection once it has moved over to TLS on its descriptor; socket_ is then null.
  std::unique_ptr<DirectTls> direct_;
  QList<QSslCertificate> trusted_;
  Tls tls_ = Tls::Off;
  bool tcpUp_ = false;  // the TCP connection of the current socket is up
  std::string certificateProblems_;  // what the current handshake found wrong, if anything
  int handshakeWatch_ = -1;  // the second descriptor while a handshake runs, else -1
  std::vector<QMetaObject::Connection> connections_;
  // Unread bytes of a connection that has gone away, so GetData still returns them.
  std::string leftover_;
  // Shared with queued calls so they can tell whether this object still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Bumped whenever socket_ changes, so queued calls for an older connection do nothing.
  std::uint64_t generation_ = 0;
  bool established_ = false;
  bool inConnect_ = false;
  bool inDataArrival_ = false;
  bool dataScheduled_ = false;
  std::int64_t readDuringArrival_ = 0;
};

}  // namespace platform
