// SPDX-License-Identifier: MIT
// TLS driven straight over a connected socket's descriptor with the TLS library Qt loads:
// records are decrypted by large reads into one buffer the owner takes whole, where Qt's TLS
// socket copies every byte through three buffers of its own and reads 4 KB at a time. The
// certificate is judged by the same rules as with Qt's socket: the system's trust store plus
// the trusted certificates, the same reasons for a refusal, the host name by RFC 6125.
// Lives on the thread whose event loop delivers the descriptor's notifications.
#pragma once

#include <QList>
#include <QSslCertificate>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"

class QObject;
class QSocketNotifier;
struct x509_store_ctx_st;  // the TLS library's X509_STORE_CTX

namespace platform {

class DirectTls {
 public:
  struct Events {
    // The handshake succeeded and the certificate was accepted.
    std::function<void()> encrypted;
    // The handshake failed or the certificate was refused; the engine is finished.
    std::function<void(TlsFailure, std::string)> failed;
    // Decrypted bytes wait in Buffered().
    std::function<void()> data;
    // The peer ended the connection (after any bytes still buffered were announced).
    std::function<void()> lost;
  };

  // Whether the TLS library is there to be used; loads it (through Qt's TLS backend) the first
  // time, never before a session asks for TLS.
  [[nodiscard]] static bool Available();

  // Takes over `descriptor` (connected, owned from now on) and starts the client handshake
  // for `host` once the event loop runs.
  DirectTls(int descriptor, std::string host, const QList<QSslCertificate>& trusted, Events events);
  ~DirectTls();
  DirectTls(const DirectTls&) = delete;
  DirectTls& operator=(const DirectTls&) = delete;

  // False when the session could not be set up (out of memory in the library).
  [[nodiscard]] bool Start();
  [[nodiscard]] bool Encrypted() const { return state_ == State::Open; }
  // Decrypted bytes not yet taken.
  [[nodiscard]] std::size_t Buffered() const { return used_; }
  // Appends every buffered byte to `into`.
  void Take(std::string& into);
  // An object of the engine's thread, for calls queued to its event loop while it runs.
  [[nodiscard]] QObject* Context() const;
  // Queues `bytes` for sending, encrypted; false once the connection has failed.
  [[nodiscard]] bool Send(std::string_view bytes);

  // Ends the session: what is queued still goes out (for a few seconds at most), then the
  // peer is told and the descriptor closed. The engine deletes itself.
  static void Retire(std::unique_ptr<DirectTls> engine);

 private:
  enum class State : std::uint8_t { Handshake, Open, Closing, Done };

  void OnReadable();
  void OnWritable();
  void Handshake();
  void Pump();
  // Pump from the event loop, while the session is still open.
  void PumpLater();
  void Flush();
  void Fail(TlsFailure failure, std::string reason);
  void Finish();
  void UpdateNotifiers();
  [[nodiscard]] std::string HandshakeFailure(int error) const;
  [[nodiscard]] std::string CertificateProblems() const;

  int fd_ = -1;
  std::string host_;
  QList<QSslCertificate> trusted_;
  Events events_;
  State state_ = State::Handshake;
  void* context_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;      // SSL
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  std::string buffer_;    // decrypted bytes: the first `used_` are not yet taken
  std::size_t used_ = 0;
  // Reading pauses while the buffer is full, until the owner takes what it holds.
  [[nodiscard]] bool Full() const { return !buffer_.empty() && used_ == buffer_.size(); }
  std::string outgoing_;  // plain text not yet taken by the library
  std::vector<int> verifyErrors_;  // the library's verification errors, with their depth
  std::vector<int> verifyDepths_;
  bool wantWrite_ = false;   // the library waits for room to send
  bool peerEnded_ = false;   // the peer's end was met while reading
  bool retired_ = false;     // the owner has let go: no more events
  bool inData_ = false;      // the owner is handling an arrival
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The library's verification callback: notes every problem and goes on, so that all of them
  // are found and judged once the handshake is done.
  static int OnVerify(int ok, ::x509_store_ctx_st* store);
};

}  // namespace platform
