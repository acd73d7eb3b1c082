// SPDX-License-Identifier: MIT
// The asynchronous TCP client a control talks through. Notifications arrive on the thread
// that owns the socket, from its event loop, never inside a call to the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Proxy.h"

namespace platform {

// Why a TLS handshake failed: the server's certificate was refused (not trusted, or not for
// the host name connected to), or the handshake itself failed.
enum class TlsFailure : std::uint8_t { Certificate, Handshake };

// Why a connection asked for by Connect or ConnectEncrypted could not be made: the server
// refused it, the host name does not resolve, or another error of the system's.
enum class ConnectFailure : std::uint8_t { Refused, HostNotFound, Other };

class ISocketEvents {
 public:
  // The connection asked for by Connect is established.
  virtual void SocketConnected() = 0;
  // Data is waiting; `bytesTotal` is how much. GetData reads it.
  virtual void SocketDataArrival(std::int32_t bytesTotal) = 0;
  // An established connection was lost: closed by the peer, reset, or any other failure.
  // Never raised for the socket's own Close.
  virtual void SocketClosed() = 0;
  // The handshake asked for by StartEncryption succeeded and the server's certificate was
  // accepted; from now on every byte is encrypted.
  virtual void SocketEncrypted() = 0;
  // The handshake asked for by StartEncryption or ConnectEncrypted failed; the connection is
  // already closed and no SocketClosed follows. `reason` is a few words for the user.
  virtual void SocketTlsFailed(TlsFailure failure, std::string_view reason) = 0;
  // The connection asked for by Connect or ConnectEncrypted could not be made (before any
  // TLS handshake began); nothing is left open and no SocketClosed follows. `reason` is the
  // system's, in a few words.
  virtual void SocketConnectFailed(ConnectFailure failure, std::string_view reason) = 0;
  // The connection through the proxy given by SetProxy could not be made: the proxy could not
  // be reached, refused the credentials, or could not reach the server. The attempt is over
  // and no SocketClosed follows. `reason` is a few words for the user.
  virtual void SocketProxyFailed(std::string_view reason) = 0;

 protected:
  ~ISocketEvents() = default;
};

enum class SocketStatus : std::uint8_t { Ok, NotConnected, Busy, Failed };

enum class TrustStatus : std::uint8_t { Ok, Unreadable, NoCertificate };

class ISocket {
 public:
  virtual ~ISocket() = default;
  virtual void SetEvents(ISocketEvents* events) = 0;
  virtual void SetRemoteHost(std::string_view host) = 0;
  virtual void SetRemotePort(std::int32_t port) = 0;
  // The proxy the next Connect or ConnectEncrypted goes through; ProxyKind::None, the
  // default, connects straight to the remote host.
  virtual void SetProxy(const ProxySettings& proxy) = 0;
  // Starts connecting to the remote host and port. Busy while a connection is open or being
  // made; a failure after the call returns is reported by SocketConnectFailed (by
  // SocketProxyFailed when the proxy gives it up).
  [[nodiscard]] virtual SocketStatus Connect() = 0;
  // Queues bytes for sending; NotConnected when no connection is established or a TLS
  // handshake is under way.
  [[nodiscard]] virtual SocketStatus SendData(std::string_view bytes) = 0;
  // Appends every byte received and not yet read to `into`.
  virtual void GetData(std::string& into) = 0;
  // Ends the connection; queued bytes are still sent. Never fails, whatever the state.
  virtual void Close() = 0;

  // TLS. The server's certificate is always checked against the system's trust store plus
  // the certificates given here, and against the remote host's name.
  //
  // Reads the PEM file `path` whose certificates are trusted from the next handshake on; an
  // empty path trusts the system's store only. On failure the previous set is kept.
  [[nodiscard]] virtual TrustStatus SetTrustedCertificates(std::string_view path) = 0;
  // Like Connect, with TLS from the first byte: SocketConnected is raised once the handshake
  // has succeeded and the certificate was accepted, SocketTlsFailed if either fails.
  [[nodiscard]] virtual SocketStatus ConnectEncrypted() = 0;
  // Starts TLS on the established connection. Bytes received and not yet read are discarded:
  // they were sent before the handshake and nothing vouches for them. NotConnected when no
  // connection is established, Busy when it is already encrypted or being encrypted.
  [[nodiscard]] virtual SocketStatus StartEncryption() = 0;
};

class ITimerEvents {
 public:
  virtual void TimerTick() = 0;

 protected:
  ~ITimerEvents() = default;
};

// One tick per interval while enabled.
class ITimer {
 public:
  virtual ~ITimer() = default;
  virtual void SetEvents(ITimerEvents* events) = 0;
  virtual void SetInterval(std::int32_t milliseconds) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  [[nodiscard]] virtual bool Enabled() const = 0;
};

// Makes the child components of a control.
class IComponentFactory {
 public:
  [[nodiscard]] virtual std::unique_ptr<ISocket> CreateSocket() = 0;
  [[nodiscard]] virtual std::unique_ptr<ITimer> CreateTimer() = 0;

 protected:
  ~IComponentFactory() = default;
};

}  // namespace platform
