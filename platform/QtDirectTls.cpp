// SPDX-License-Identifier: MIT
#include "platform/QtDirectTls.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "platform/QtCertificateProblems.h"
#include "platform/QtHostName.h"

namespace platform {
namespace {

// At most this many decrypted bytes wait to be taken; the peer is held back (by TCP) until
// the owner takes them.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// The library's own read buffer: it takes up to this much from the kernel in one call.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// How long a closing session may take to hand its queued bytes to the peer.
constexpr int kCloseGraceMs = 5000;

// The TLS library writes to the descriptor with write(2), so a write to a peer that has gone
// away raises SIGPIPE, whose default action ends the host process. The signal is held back for
// the length of each call into the library, and one that the call raised is taken off again
// before it is let through; one that was already pending stays pending.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    sigset_t pending;
    wasPending_ = blocked_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (!blocked_) return;
    const int callErrno = errno;  // what the call left, for the caller to read
    sigset_t pending;
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = callErrno;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool blocked_ = false;
  bool wasPending_ = false;
};

// The TLS library's functions, looked up in the copy Qt's TLS backend has loaded: linking it
// would load it into every session, plain ones too.
struct Library {
  decltype(&::TLS_client_method) clientMethod = nullptr;
  decltype(&::SSL_CTX_new) contextNew = nullptr;
  decltype(&::SSL_CTX_free) contextFree = nullptr;
  decltype(&::SSL_CTX_set_verify) contextSetVerify = nullptr;
  decltype(&::SSL_CTX_load_verify_dir) contextLoadDir = nullptr;
  decltype(&::SSL_CTX_get_cert_store) contextStore = nullptr;
  decltype(&::SSL_CTX_ctrl) contextCtrl = nullptr;
  decltype(&::SSL_CTX_set_default_read_buffer_len) contextReadBuffer = nullptr;
  decltype(&::SSL_new) sslNew = nullptr;
  decltype(&::SSL_free) sslFree = nullptr;
  decltype(&::SSL_set_fd) setFd = nullptr;
  decltype(&::SSL_ctrl) sslCtrl = nullptr;
  decltype(&::SSL_connect) connect = nullptr;
  decltype(&::SSL_read_ex) read = nullptr;
  decltype(&::SSL_write_ex) write = nullptr;
  decltype(&::SSL_get_error) getError = nullptr;
  decltype(&::SSL_shutdown) shutdown = nullptr;
  decltype(&::SSL_get_peer_cert_chain) peerChain = nullptr;
  decltype(&::X509_STORE_add_cert) storeAddCert = nullptr;
  decltype(&::X509_STORE_CTX_get_error) storeError = nullptr;
  decltype(&::X509_STORE_CTX_get_error_depth) storeErrorDepth = nullptr;
  decltype(&::d2i_X509) d2iX509 = nullptr;
  decltype(&::i2d_X509) i2dX509 = nullptr;
  decltype(&::X509_free) x509Free = nullptr;
  decltype(&::ERR_get_error) errGet = nullptr;
  decltype(&::ERR_error_string_n) errString = nullptr;
  decltype(&::ERR_clear_error) errClear = nullptr;
  decltype(&::OPENSSL_sk_num) stackNum = nullptr;
  decltype(&::OPENSSL_sk_value) stackValue = nullptr;
  decltype(&::CRYPTO_free) cryptoFree = nullptr;
  decltype(&::X509_get_default_cert_dir) defaultDir = nullptr;
  decltype(&::X509_get_default_cert_dir_env) defaultDirVariable = nullptr;
};

template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

std::optional<Library> LoadLibrary() {
  // Qt's backend loads the library; only its copy is used.
  if (!QSslSocket::supportsSsl()) return std::nullopt;
  const std::string version = std::to_string(OPENSSL_SHLIB_VERSION);
  void* crypto = dlopen(("libcrypto.so." + version).c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* ssl = dlopen(("libssl.so." + version).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!crypto || !ssl) return std::nullopt;
  Library l;
  const bool bound =
      Bind(ssl, "TLS_client_method", l.clientMethod) && Bind(ssl, "SSL_CTX_new", l.contextNew) &&
      Bind(ssl, "SSL_CTX_free", l.contextFree) && Bind(ssl, "SSL_CTX_set_verify", l.contextSetVerify) &&
      Bind(ssl, "SSL_CTX_load_verify_dir", l.contextLoadDir) &&
      Bind(ssl, "SSL_CTX_get_cert_store", l.contextStore) && Bind(ssl, "SSL_CTX_ctrl", l.contextCtrl) &&
      Bind(ssl, "SSL_CTX_set_default_read_buffer_len", l.contextReadBuffer) &&
      Bind(ssl, "SSL_new", l.sslNew) && Bind(ssl, "SSL_free", l.sslFree) &&
      Bind(ssl, "SSL_set_fd", l.setFd) && Bind(ssl, "SSL_ctrl", l.sslCtrl) &&
      Bind(ssl, "SSL_connect", l.connect) && Bind(ssl, "SSL_read_ex", l.read) &&
      Bind(ssl, "SSL_write_ex", l.write) && Bind(ssl, "SSL_get_error", l.getError) &&
      Bind(ssl, "SSL_shutdown", l.shutdown) && Bind(ssl, "SSL_get_peer_cert_chain", l.peerChain) &&
      Bind(crypto, "X509_STORE_add_cert", l.storeAddCert) &&
      Bind(crypto, "X509_STORE_CTX_get_error", l.storeError) &&
      Bind(crypto, "X509_STORE_CTX_get_error_depth", l.storeErrorDepth) &&
      Bind(crypto, "d2i_X509", l.d2iX509) && Bind(crypto, "i2d_X509", l.i2dX509) &&
      Bind(crypto, "X509_free", l.x509Free) && Bind(crypto, "ERR_get_error", l.errGet) &&
      Bind(crypto, "ERR_error_string_n", l.errString) && Bind(crypto, "ERR_clear_error", l.errClear) &&
      Bind(crypto, "OPENSSL_sk_num", l.stackNum) && Bind(crypto, "OPENSSL_sk_value", l.stackValue) &&
      Bind(crypto, "CRYPTO_free", l.cryptoFree) &&
      Bind(crypto, "X509_get_default_cert_dir", l.defaultDir) &&
      Bind(crypto, "X509_get_default_cert_dir_env", l.defaultDirVariable);
  if (!bound) return std::nullopt;
  return l;
}

const Library* Lib() {
  static const std::optional<Library> library = LoadLibrary();
  return library ? &*library : nullptr;
}

SSL* Ssl(void* ssl) { return static_cast<SSL*>(ssl); }
SSL_CTX* SslContext(void* context) { return static_cast<SSL_CTX*>(context); }

// The handshake whose certificate is being verified on this thread.
thread_local std::vector<std::pair<int, int>>* verifying = nullptr;

// Qt's name for a verification error, as its own TLS socket reports it; a problem it has no
// name for is unspecified (and then named from the library's code).
QSslError::SslError QtName(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return QSslError::UnableToDecryptCertificateSignature;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return QSslError::UnableToDecodeIssuerPublicKey;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_CERT_NOT_YET_VALID: return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED: return QSslError::CertificateExpired;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return QSslError::InvalidNotBeforeField;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return QSslError::InvalidNotAfterField;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_CERT_REVOKED: return QSslError::CertificateRevoked;
    case X509_V_ERR_INVALID_CA: return QSslError::InvalidCaCertificate;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return QSslError::PathLengthExceeded;
    case X509_V_ERR_INVALID_PURPOSE: return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_UNTRUSTED: return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_REJECTED: return QSslError::CertificateRejected;
    default: return QSslError::UnspecifiedError;
  }
}

// A failed handshake in a few words: the library's last reason without its preamble and
// error code ("error:0A00010B:SSL routines::wrong version number"), as the Qt socket gives it.
std::string ShortReason(const std::string& text) {
  std::string reason = text;
  if (const std::size_t at = reason.rfind("::"); at != std::string::npos) {
    reason = reason.substr(at + 2);
  } else if (const std::size_t colon = reason.find(": "); colon != std::string::npos) {
    reason = reason.substr(colon + 2);
  }
  const std::size_t first = reason.find_first_not_of(" \t\r\n");
  const std::size_t last = reason.find_last_not_of(" \t\r\n");
  reason = first == std::string::npos ? std::string() : reason.substr(first, last - first + 1);
  return reason.empty() ? text : reason;
}

// Whether the peer reset the connection on `fd` rather than closing it.
bool Reset(int fd, int error) {
  if (error == ECONNRESET) return true;
  tcp_info info{};
  socklen_t size = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

}  // namespace

bool DirectTls::Available() { return Lib() != nullptr; }

int DirectTls::OnVerify(int /*ok*/, x509_store_ctx_st* store) {
  const Library* l = Lib();
  if (verifying && l) {
    const int code = l->storeError(store);
    if (code != X509_V_OK) verifying->emplace_back(code, l->storeErrorDepth(store));
  }
  return 1;
}

DirectTls::DirectTls(int descriptor, std::string host, const QList<QSslCertificate>& trusted,
                     Events events)
    : fd_(descriptor), host_(std::move(host)), trusted_(trusted), events_(std::move(events)) {}

namespace {

// Engines retired but not yet deleted, each waiting for the event loop (a close finishing, or
// the raising of an event returning). Those still waiting when the application object goes
// are deleted then: no event loop will run for them again.
std::set<DirectTls*>& Retired() {
  static std::set<DirectTls*> retired;
  return retired;
}

void DeleteRetired() {
  while (!Retired().empty()) delete *Retired().begin();  // each takes itself off the list
}

void KeepRetired(DirectTls* engine) {
  static const bool once = [] {
    qAddPostRoutine(DeleteRetired);
    return true;
  }();
  (void)once;
  Retired().insert(engine);
}

}  // namespace

DirectTls::~DirectTls() {
  *alive_ = false;
  Retired().erase(this);
  readNotifier_.reset();
  writeNotifier_.reset();
  if (const Library* l = Lib()) {
    if (ssl_) l->sslFree(Ssl(ssl_));
    if (context_) l->contextFree(SslContext(context_));
  }
  if (fd_ >= 0) ::close(fd_);
}

bool DirectTls::Start() {
  const Library* l = Lib();
  if (!l || fd_ < 0) return false;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  l->errClear();
  SSL_CTX* context = l->contextNew(l->clientMethod());
  context_ = context;
  if (!context) return false;
  // As Qt's socket: TLS 1.2 and later, the peer verified against the system's store and the
  // trusted certificates, every problem collected rather than ending the handshake.
  (void)l->contextCtrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  (void)l->contextCtrl(context, SSL_CTRL_MODE,
                       SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // Whole reads from the kernel rather than a record header and then its body.
  (void)l->contextCtrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  l->contextReadBuffer(context, kReadAheadBytes);
  // The system's store as a folder of certificates by hashed name, each read only when a
  // chain needs it (as Qt's socket looks it up), not the whole bundle file for every session.
  const char* folder = std::getenv(l->defaultDirVariable());
  (void)l->contextLoadDir(context, folder && *folder ? folder : l->defaultDir());
  l->errClear();
  X509_STORE* store = l->contextStore(context);
  for (const QSslCertificate& certificate : trusted_) {
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    if (X509* x509 = l->d2iX509(nullptr, &bytes, der.size())) {
      (void)l->storeAddCert(store, x509);
      l->x509Free(x509);
    }
  }
  l->contextSetVerify(context, SSL_VERIFY_PEER, &DirectTls::OnVerify);
  SSL* ssl = l->sslNew(context);
  ssl_ = ssl;
  if (!ssl || l->setFd(ssl, fd_) != 1) return false;
  // The server's name, unless it is an address (as Qt's socket sends it).
  if (QHostAddress(QString::fromLatin1(host_.data(), static_cast<qsizetype>(host_.size()))).isNull()) {
    (void)l->sslCtrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host_.data());
  }
  buffer_.resize(kBufferBytes);
  readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, readNotifier_.get(),
                   [this] { OnReadable(); });
  QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, writeNotifier_.get(),
                   [this] { OnWritable(); });
  // The first flight goes out from the event loop, so no event comes inside the caller's call.
  QMetaObject::invokeMethod(
      readNotifier_.get(), [this, alive = alive_] { if (*alive) Handshake(); }, Qt::QueuedConnection);
  return true;
}

void DirectTls::OnReadable() {
  if (state_ == State::Handshake) return Handshake();
  if (state_ == State::Open) {
    if (wantWrite_) Flush();
    return Pump();
  }
}

void DirectTls::OnWritable() {
  if (state_ == State::Handshake) return Handshake();
  wantWrite_ = false;
  Flush();
  if (state_ == State::Open) Pump();
  UpdateNotifiers();
}

void DirectTls::Handshake() {
  const Library* l = Lib();
  if (state_ != State::Handshake || retired_) return;
  std::vector<std::pair<int, int>> found;
  l->errClear();
  errno = 0;
  verifying = &found;
  const int result = [&] {
    const SigpipeHeld held;
    return l->connect(Ssl(ssl_));
  }();
  verifying = nullptr;
  const int savedErrno = errno;
  for (const auto& error : found) {
    verifyErrors_.push_back(error.first);
    verifyDepths_.push_back(error.second);
  }
  if (result == 1) {
    if (std::string problems = CertificateProblems(); !problems.empty()) {
      return Fail(TlsFailure::Certificate, std::move(problems));
    }
    state_ = State::Open;
    UpdateNotifiers();
    const auto alive = alive_;
    if (events_.encrypted) events_.encrypted();
    if (!*alive || retired_) return;
    // Whatever came with the handshake's last flight is read now.
    PumpLater();
    return;
  }
  const int error = l->getError(Ssl(ssl_), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    wantWrite_ = error == SSL_ERROR_WANT_WRITE;
    return UpdateNotifiers();
  }
  Fail(TlsFailure::Handshake, HandshakeFailure(error == SSL_ERROR_SYSCALL ? savedErrno : -1));
}

std::string DirectTls::HandshakeFailure(int systemError) const {
  const Library* l = Lib();
  std::string all;
  bool endOfFile = false;
  while (const unsigned long code = l->errGet()) {
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) endOfFile = true;
    char text[256];
    l->errString(code, text, sizeof text);
    if (!all.empty()) all += ", ";
    all += text;
  }
  // The peer went away: Qt's socket says which way. The connection's state cannot tell once
  // the library has answered the close with an alert, which the peer's system resets.
  if (endOfFile) return "the server closed the connection";
  if (all.empty() && systemError >= 0) {
    return Reset(fd_, systemError) ? "connection reset by server" : "the server closed the connection";
  }
  return ShortReason("Error during SSL handshake: " + all);
}

std::string DirectTls::CertificateProblems() const {
  const Library* l = Lib();
  QList<QSslCertificate> chain;
  if (const STACK_OF(X509)* peer = l->peerChain(Ssl(ssl_))) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(peer);
    for (int i = 0; i < l->stackNum(stack); ++i) {
      auto* x509 = static_cast<X509*>(l->stackValue(stack, i));
      unsigned char* der = nullptr;
      const int size = l->i2dX509(x509, &der);
      if (size <= 0) continue;
      chain += QSslCertificate(QByteArray(reinterpret_cast<const char*>(der), size), QSsl::Der);
      l->cryptoFree(der, OPENSSL_FILE, OPENSSL_LINE);
    }
  }
  // The errors as Qt's socket lists them, judged by the same rules.
  QList<QSslError> errors;
  std::string problems;
  if (chain.isEmpty()) {
    errors += QSslError(QSslError::NoPeerCertificate);
  } else if (!certificateMatchesHost(chain.first(), host_)) {
    problems = "host name mismatch";
  }
  for (std::size_t i = 0; i < verifyErrors_.size(); ++i) {
    errors += QSslError(QtName(verifyErrors_[i]), chain.value(verifyDepths_[i]));
  }
  for (const std::string& problem : certificateProblems(errors, chain, trusted_)) {
    if (!problems.empty()) problems += ", ";
    problems += problem;
  }
  return problems;
}

void DirectTls::Pump() {
  const Library* l = Lib();
  bool ended = false;
  {
    const SigpipeHeld held;  // a read may answer the peer (a key update, say)
    while (used_ < buffer_.size()) {
      std::size_t got = 0;
      if (l->read(Ssl(ssl_), buffer_.data() + used_, buffer_.size() - used_, &got) == 1) {
        used_ += got;
        continue;
      }
      const int error = l->getError(Ssl(ssl_), 0);
      if (error == SSL_ERROR_WANT_READ) break;
      if (error == SSL_ERROR_WANT_WRITE) {
        wantWrite_ = true;
        break;
      }
      l->errClear();
      ended = true;  // closed, reset, or a record that does not decrypt
      break;
    }
  }
  if (ended) peerEnded_ = true;
  UpdateNotifiers();
  const auto alive = alive_;
  if (used_ > 0 && events_.data && !retired_) {
    // What the owner sends while it handles the bytes (the next commands of a pipeline) goes
    // out in one record when it is done, not a record and a system call each.
    inData_ = true;
    events_.data();
    if (!*alive) return;
    inData_ = false;
    if (!outgoing_.empty() && state_ == State::Open) {
      Flush();
      UpdateNotifiers();
    }
    if (retired_) return;
  }
  if (peerEnded_ && state_ == State::Open) {
    state_ = State::Done;
    UpdateNotifiers();
    if (events_.lost) events_.lost();
  }
}

void DirectTls::Take(std::string& into) {
  if (used_ == 0) return;
  const bool wasFull = Full();
  into.append(buffer_.data(), used_);
  used_ = 0;
  if (wasFull && state_ == State::Open) {
    UpdateNotifiers();
    // The library may hold whole records already: they raise no notification of their own.
    PumpLater();
  }
}

QObject* DirectTls::Context() const { return readNotifier_.get(); }

void DirectTls::PumpLater() {
  QMetaObject::invokeMethod(
      readNotifier_.get(), [this, alive = alive_] { if (*alive && state_ == State::Open) Pump(); },
      Qt::QueuedConnection);
}

bool DirectTls::Send(std::string_view bytes) {
  if (state_ != State::Open) return false;
  outgoing_.append(bytes);
  if (inData_) return true;  // sent once the arrival is handled
  Flush();
  UpdateNotifiers();
  return state_ == State::Open;
}

void DirectTls::Flush() {
  const Library* l = Lib();
  const SigpipeHeld held;
  while (!outgoing_.empty() && !wantWrite_) {
    std::size_t sent = 0;
    if (l->write(Ssl(ssl_), outgoing_.data(), outgoing_.size(), &sent) == 1) {
      outgoing_.erase(0, sent);
      continue;
    }
    const int error = l->getError(Ssl(ssl_), 0);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      wantWrite_ = true;
      break;
    }
    l->errClear();
    outgoing_.clear();
    peerEnded_ = true;
    if (state_ == State::Closing) return Finish();
    // The read notifier stops with the peer's end: the end is reported from the event loop,
    // after whatever the library still holds for the owner.
    PumpLater();
    return;
  }
  if (outgoing_.empty() && state_ == State::Closing) Finish();
}

void DirectTls::Fail(TlsFailure failure, std::string reason) {
  state_ = State::Done;
  UpdateNotifiers();
  if (events_.failed && !retired_) events_.failed(failure, std::move(reason));
}

void DirectTls::Finish() {
  if (fd_ < 0) return;
  const Library* l = Lib();
  if (ssl_ && (state_ == State::Open || state_ == State::Closing)) {
    const SigpipeHeld held;
    (void)l->shutdown(Ssl(ssl_));  // tells the peer, without waiting for its answer
    l->errClear();
  }
  state_ = State::Done;
  // This may run inside a notifier's own signal: they go from the event loop.
  for (auto* notifier : {&readNotifier_, &writeNotifier_}) {
    if (*notifier) {
      (*notifier)->setEnabled(false);
      notifier->release()->deleteLater();
    }
  }
  ::close(fd_);
  fd_ = -1;
  // On this thread's event loop, once whatever raised this has returned.
  if (retired_) QTimer::singleShot(0, [this, alive = alive_] { if (*alive) delete this; });
}

void DirectTls::UpdateNotifiers() {
  if (!readNotifier_ || !writeNotifier_) return;
  const bool running = state_ == State::Handshake || state_ == State::Open;
  readNotifier_->setEnabled(running && !Full() && !peerEnded_ && !retired_);
  writeNotifier_->setEnabled((running || state_ == State::Closing) && wantWrite_);
}

void DirectTls::Retire(std::unique_ptr<DirectTls> engine) {
  if (!engine) return;
  DirectTls* e = engine.release();
  e->retired_ = true;
  KeepRetired(e);
  if (e->state_ == State::Open && !e->outgoing_.empty() && !e->peerEnded_) {
    // What is queued goes out now if it can, else within a few seconds.
    e->state_ = State::Closing;
    e->Flush();  // finishes the session once everything is out
    if (e->state_ != State::Closing) return;
    e->UpdateNotifiers();
    QTimer::singleShot(kCloseGraceMs, [e, alive = e->alive_] {
      if (*alive) delete e;
    });
    return;
  }
  // Deleted from the event loop: it may be in the middle of raising an event.
  e->Finish();
}

}  // namespace platform
