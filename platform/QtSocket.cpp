// SPDX-License-Identifier: MIT
#include "platform/QtSocket.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/QtCertificateProblems.h"
#include "platform/QtHostName.h"

namespace platform {
namespace {

// How long a closing connection may take to hand its queued bytes to the peer.
constexpr int kCloseGraceMs = 5000;

// Ends a socket nobody listens to any more and deletes it once it is done. An established
// connection is closed gracefully so queued bytes still go out; anything else is aborted.
void RetireSocket(QAbstractSocket* socket) {
  const auto state = socket->state();
  if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::ClosingState) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState) return;
  } else {
    socket->abort();
  }
  socket->deleteLater();
}

[[nodiscard]] bool EndsConnection(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::TemporaryError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::UnfinishedSocketOperationError:
    case QAbstractSocket::OperationError:
      return false;
    default:
      return true;
  }
}

// A failed handshake in a few words: OpenSSL's reason without Qt's preamble and the error code
// ("Error during SSL handshake: error:0A00010B:SSL routines::wrong version number").
std::string ShortReason(const QString& text) {
  QString reason = text;
  if (const qsizetype at = reason.lastIndexOf(QStringLiteral("::")); at >= 0) {
    reason = reason.mid(at + 2);
  } else if (const qsizetype colon = reason.indexOf(QStringLiteral(": ")); colon >= 0) {
    reason = reason.mid(colon + 2);
  }
  reason = reason.trimmed();
  return (reason.isEmpty() ? text : reason).toStdString();
}

// The system's trust store, read once: reading it takes about 0.1 s.
const QList<QSslCertificate>& SystemCertificates() {
  static const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
  return certificates;
}

bool ValidPort(std::int32_t port) { return port >= 1 && port <= std::numeric_limits<quint16>::max(); }

QString Latin1(std::string_view s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

QString Utf8(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Qt's proxy for `proxy`. The server's name is handed to the proxy unresolved (both kinds can
// look names up), so a name only the proxy's network knows still works.
QNetworkProxy QtProxy(const ProxySettings& proxy) {
  const auto type = proxy.kind == ProxyKind::Socks5 ? QNetworkProxy::Socks5Proxy
                                                    : QNetworkProxy::HttpProxy;
  QNetworkProxy qt(type, Latin1(proxy.host), static_cast<quint16>(proxy.port), Utf8(proxy.user),
                   Utf8(proxy.password));
  qt.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
  return qt;
}

// A retired socket may outlive its owner while it finishes closing; the application object
// takes it over so none is left behind when the program ends first.
void AdoptByApplication(QObject* socket) {
  if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() == socket->thread()) {
    socket->setParent(app);
  }
}

}  // namespace

QtSocket::QtSocket() = default;

QtSocket::~QtSocket() {
  *alive_ = false;
  Detach(Retire::Now);
}

SocketStatus QtSocket::Connect() { return Open(false); }

SocketStatus QtSocket::ConnectEncrypted() { return Open(true); }

SocketStatus QtSocket::Open(bool encrypted) {
  if ((socket_ && socket_->state() != QAbstractSocket::UnconnectedState) || direct_) {
    return SocketStatus::Busy;
  }
  if (host_.empty() || !ValidPort(port_)) return SocketStatus::Failed;
  if (Proxied() && (proxy_.host.empty() || !ValidPort(proxy_.port))) return SocketStatus::Failed;
  if (encrypted && !(Proxied() ? QSslSocket::supportsSsl() : DirectTls::Available())) {
    return SocketStatus::Failed;
  }
  Detach(Retire::Now);  // what is left of an attempt that failed
  leftover_.clear();
  // TLS runs over the connection's descriptor once TCP is up, so a plain connection never
  // loads the TLS library. Through a proxy Qt's socket owns no descriptor of its own for the
  // tunnel: that connection is a QSslSocket from the start, so STLS can follow.
  const bool tlsSocket = Proxied() && QSslSocket::supportsSsl();
  socket_ = tlsSocket ? new QSslSocket : new QTcpSocket;
  if (Proxied()) socket_->setProxy(QtProxy(proxy_));
  // Qt reads from the network only while its buffer has room, so a peer that sends faster
  // than the owner takes the bytes cannot make it grow without end.
  socket_->setReadBufferSize(kReadBufferBytes);
  ++generation_;
  Wire(socket_);
  const QString host = QString::fromLatin1(host_.data(), static_cast<qsizetype>(host_.size()));
  inConnect_ = true;
  if (encrypted && tlsSocket) {
    auto* tls = static_cast<QSslSocket*>(socket_);
    Configure(tls);
    tls_ = Tls::Connecting;
    tls->connectToHostEncrypted(host, static_cast<quint16>(port_));
  } else {
    // With TLS from the first byte, the handshake starts once the connection is made.
    if (encrypted) tls_ = Tls::Connecting;
    socket_->connectToHost(host, static_cast<quint16>(port_));
  }
  inConnect_ = false;
  return SocketStatus::Ok;
}

SocketStatus QtSocket::StartEncryption() {
  if (direct_) return established_ ? SocketStatus::Busy : SocketStatus::NotConnected;
  if (!socket_ || !established_ || socket_->state() != QAbstractSocket::ConnectedState) {
    return SocketStatus::NotConnected;
  }
  if (tls_ != Tls::Off) return SocketStatus::Busy;
  auto* tls = qobject_cast<QSslSocket*>(socket_);
  if (tls ? !QSslSocket::supportsSsl() : !DirectTls::Available()) return SocketStatus::Failed;
  // Whatever came in before the handshake was sent in the clear and could have been put
  // there by anyone on the path; it must never be read as if it had come through TLS.
  (void)socket_->readAll();
  leftover_.clear();
  if (!tls) {
    tls_ = Tls::Starting;
    if (MoveToDirectTls()) return SocketStatus::Ok;
    tls_ = Tls::Off;
    return SocketStatus::Failed;
  }
  Configure(tls);
  tls_ = Tls::Starting;
  WatchHandshake();
  tls->startClientEncryption();
  return SocketStatus::Ok;
}

bool QtSocket::MoveToDirectTls() {
  // Bytes the plain socket still holds to send would be lost with it.
  if (socket_->bytesToWrite() > 0) (void)socket_->flush();
  if (socket_->bytesToWrite() > 0) return false;
  // The TLS session gets its own descriptor for the same connection; closing the plain
  // socket's then leaves the connection open (the kernel ends it only with its last one).
  const int descriptor = fcntl(static_cast<int>(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return false;
  QTcpSocket* plain = std::exchange(socket_, nullptr);
  Unwire();
  EndHandshakeWatch();
  ++generation_;
  // Stops watching and closes the plain socket's descriptor now, so it cannot read the
  // handshake's bytes; it may be in the middle of emitting a signal, so it is deleted later.
  plain->abort();
  AdoptByApplication(plain);
  plain->deleteLater();
  DirectTls::Events events;
  events.encrypted = [this] { OnDirectEncrypted(); };
  events.failed = [this](TlsFailure failure, std::string reason) {
    OnTlsFailed(failure, std::move(reason));
  };
  events.data = [this] { NotifyData(); };
  events.lost = [this] {
    if (established_) OnLost();
  };
  direct_ = std::make_unique<DirectTls>(descriptor, host_, trusted_, std::move(events));
  if (direct_->Start()) return true;
  direct_.reset();
  return false;
}

TrustStatus QtSocket::SetTrustedCertificates(std::string_view path) {
  if (path.empty()) {
    trusted_.clear();
    return TrustStatus::Ok;
  }
  const QString name = QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
  QFile file(name);
  if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly)) return TrustStatus::Unreadable;
  QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  certificates.removeIf([](const QSslCertificate& c) { return c.isNull(); });
  if (certificates.isEmpty()) return TrustStatus::NoCertificate;
  trusted_ = std::move(certificates);
  return TrustStatus::Ok;
}

void QtSocket::Configure(QSslSocket* socket) const {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Qt's default looks the system's roots up only as a handshake needs them; naming extra
  // certificates replaces that with an explicit list, which must then hold the system's too.
  if (!trusted_.isEmpty()) configuration.setCaCertificates(SystemCertificates() + trusted_);
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(configuration);
  // The name the certificate must be for: the host as the user gave it.
  socket->setPeerVerifyName(QString::fromLatin1(host_.data(), static_cast<qsizetype>(host_.size())));
}

SocketStatus QtSocket::SendData(std::string_view bytes) {
  // Nothing goes out while a handshake is under way.
  if (direct_) {
    if (!established_ || tls_ != Tls::On) return SocketStatus::NotConnected;
    return direct_->Send(bytes) ? SocketStatus::Ok : SocketStatus::Failed;
  }
  if (!socket_ || !established_ || socket_->state() != QAbstractSocket::ConnectedState ||
      tls_ == Tls::Starting) {
    return SocketStatus::NotConnected;
  }
  const auto size = static_cast<qint64>(bytes.size());
  if (socket_->write(bytes.data(), size) != size) return SocketStatus::Failed;
  // Out now, not on a later pass of the event loop: the server may answer sooner.
  socket_->flush();
  return SocketStatus::Ok;
}

void QtSocket::GetData(std::string& into) {
  into += leftover_;
  leftover_.clear();
  if (direct_) {
    const std::size_t old = into.size();
    direct_->Take(into);
    if (inDataArrival_) readDuringArrival_ += static_cast<std::int64_t>(into.size() - old);
    return;
  }
  if (!socket_) return;
  // Read straight into the caller's buffer: one copy out of Qt's, none in between.
  const qint64 available = socket_->bytesAvailable();
  if (available <= 0) return;
  const std::size_t old = into.size();
  into.resize(old + static_cast<std::size_t>(available));
  const qint64 got = socket_->read(into.data() + old, available);
  into.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
  if (inDataArrival_ && got > 0) readDuringArrival_ += got;
}

void QtSocket::Close() { Detach(Retire::Now); }

void QtSocket::Wire(QTcpSocket* socket) {
  connections_.push_back(QObject::connect(socket, &QAbstractSocket::connected, socket, [this] {
    tcpUp_ = true;
    if (tls_ == Tls::Connecting) WatchHandshake();
    // TLS from the first byte over the descriptor: the handshake starts from the event loop,
    // since Qt may report a loopback connection inside connectToHost.
    if (tls_ == Tls::Connecting && !qobject_cast<QSslSocket*>(socket_)) {
      QMetaObject::invokeMethod(
          socket_,
          [this, alive = alive_, generation = generation_] {
            if (!*alive || generation != generation_ || !socket_) return;
            if (!MoveToDirectTls()) OnTlsFailed(TlsFailure::Handshake, "TLS could not be started");
          },
          Qt::QueuedConnection);
      return;
    }
    // With TLS from the first byte, the connection counts once the handshake is done.
    if (tls_ == Tls::Off) OnConnected();
  }));
  connections_.push_back(
      QObject::connect(socket, &QIODevice::readyRead, socket, [this] { NotifyData(); }));
  // An established connection reports its end, a handshake that has begun why it failed, and
  // an attempt that never got that far why it could not be made.
  const auto ended = [this](QAbstractSocket::SocketError error) {
    if (Handshaking()) {
      OnHandshakeEnded(error);
    } else if (established_) {
      OnLost();
    } else if (Proxied() && !tcpUp_) {
      OnProxyFailed();
    } else {
      OnConnectFailed(error);
    }
  };
  connections_.push_back(QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                                          [ended] { ended(QAbstractSocket::RemoteHostClosedError); }));
  connections_.push_back(QObject::connect(
      socket, &QAbstractSocket::errorOccurred, socket, [ended](QAbstractSocket::SocketError error) {
        if (EndsConnection(error)) ended(error);
      }));
  auto* tls = qobject_cast<QSslSocket*>(socket);
  if (!tls) return;
  connections_.push_back(QObject::connect(
      tls, &QSslSocket::sslErrors, tls, [this, tls](const QList<QSslError>& errors) {
        // The host name is judged here, by RFC 6125 rather than by Qt's looser ones: a
        // mismatch Qt found is set aside when the name does match.
        std::vector<std::string> problems;
        const QSslCertificate certificate = tls->peerCertificate();
        if (!certificate.isNull() && !certificateMatchesHost(certificate, host_)) {
          problems.emplace_back("host name mismatch");
        }
        for (std::string& problem : certificateProblems(errors, tls->peerCertificateChain(), trusted_)) {
          problems.push_back(std::move(problem));
        }
        for (const std::string& problem : problems) {
          if (!certificateProblems_.empty()) certificateProblems_ += ", ";
          certificateProblems_ += problem;
        }
        if (certificateProblems_.empty()) tls->ignoreSslErrors(errors);
      }));
  connections_.push_back(
      QObject::connect(tls, &QSslSocket::encrypted, tls, [this] { OnEncrypted(); }));
}

void QtSocket::Unwire() {
  for (const auto& connection : connections_) QObject::disconnect(connection);
  connections_.clear();
}

void QtSocket::Detach(Retire how) {
  EndHandshakeWatch();  // first, so that closing the socket below ends the connection
  QTcpSocket* socket = std::exchange(socket_, nullptr);
  established_ = false;
  tls_ = Tls::Off;
  tcpUp_ = false;
  certificateProblems_.clear();
  dataScheduled_ = false;
  ++generation_;
  if (direct_) {
    direct_->Take(leftover_);  // what came before the end can still be read
    DirectTls::Retire(std::move(direct_));
  }
  if (!socket) return;
  Unwire();
  if (socket->bytesAvailable() > 0) {
    const QByteArray rest = socket->readAll();
    leftover_.append(rest.constData(), static_cast<std::size_t>(rest.size()));
  }
  AdoptByApplication(socket);
  // The socket may be in the middle of emitting a signal, so it is never deleted here.
  if (how == Retire::Now) {
    RetireSocket(socket);
  } else {
    QMetaObject::invokeMethod(socket, [socket] { RetireSocket(socket); }, Qt::QueuedConnection);
  }
}

void QtSocket::OnConnected() {
  const auto alive = alive_;
  const auto generation = generation_;
  if (inConnect_) {
    // Qt may finish a loopback connect inside connectToHost; report it from the event loop.
    QMetaObject::invokeMethod(
        socket_,
        [this, alive, generation] {
          if (!*alive || generation != generation_) return;
          OnConnected();
          if (*alive && generation == generation_ && socket_->bytesAvailable() > 0) ScheduleData();
        },
        Qt::QueuedConnection);
    return;
  }
  if (established_) return;
  established_ = true;
  if (events_) events_->SocketConnected();
}

void QtSocket::OnLost() {
  Detach(Retire::Queued);
  if (events_) events_->SocketClosed();
}

void QtSocket::WatchHandshake() {
  EndHandshakeWatch();
  const auto descriptor = static_cast<int>(socket_->socketDescriptor());
  if (descriptor >= 0) handshakeWatch_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

void QtSocket::EndHandshakeWatch() {
  if (handshakeWatch_ >= 0) ::close(handshakeWatch_);
  handshakeWatch_ = -1;
}

bool QtSocket::PeerReset() const {
  // A reset ends the connection at once; a close only ends the peer's half of it.
  tcp_info info{};
  socklen_t size = sizeof info;
  return handshakeWatch_ >= 0 &&
         getsockopt(handshakeWatch_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

void QtSocket::OnConnectFailed(QAbstractSocket::SocketError error) {
  ConnectFailure failure = ConnectFailure::Other;
  if (error == QAbstractSocket::ConnectionRefusedError) failure = ConnectFailure::Refused;
  if (error == QAbstractSocket::HostNotFoundError) failure = ConnectFailure::HostNotFound;
  const std::string reason = socket_->errorString().toStdString();
  Detach(Retire::Queued);
  // Qt may give up on a loopback connect inside connectToHost; report it from the event loop.
  const auto report = [this, failure, reason, alive = alive_, generation = generation_] {
    if (*alive && generation == generation_ && events_) {
      events_->SocketConnectFailed(failure, reason);
    }
  };
  if (inConnect_) {
    QTimer::singleShot(0, QCoreApplication::instance(), report);
  } else {
    report();
  }
}

bool QtSocket::ReportEncrypted() {
  const Tls was = tls_;
  tls_ = Tls::On;
  const auto alive = alive_;
  const auto generation = generation_;
  if (was == Tls::Connecting) {
    established_ = true;
    if (events_) events_->SocketConnected();
  } else if (events_) {
    events_->SocketEncrypted();
  }
  return *alive && generation == generation_;
}

void QtSocket::OnDirectEncrypted() {
  if (ReportEncrypted() && direct_ && direct_->Buffered() > 0) ScheduleData();
}

void QtSocket::OnEncrypted() {
  EndHandshakeWatch();
  // Qt's own check of the name accepts more than it should (a common name beside alternative
  // names, an address written as a DNS name, partial wildcards), and raises no error then.
  if (auto* tls = qobject_cast<QSslSocket*>(socket_);
      tls && !certificateMatchesHost(tls->peerCertificate(), host_)) {
    return OnTlsFailed(TlsFailure::Certificate, "host name mismatch");
  }
  if (ReportEncrypted() && socket_ && socket_->bytesAvailable() > 0) ScheduleData();
}

bool QtSocket::Handshaking() const {
  return tls_ == Tls::Starting || (tls_ == Tls::Connecting && tcpUp_);
}

void QtSocket::OnHandshakeEnded(QAbstractSocket::SocketError error) {
  // A refused certificate makes Qt end the handshake; that is the reason worth telling.
  if (!certificateProblems_.empty()) {
    OnTlsFailed(TlsFailure::Certificate, certificateProblems_);
  } else if (error == QAbstractSocket::RemoteHostClosedError) {
    OnTlsFailed(TlsFailure::Handshake, PeerReset() ? "connection reset by server"
                                                   : "the server closed the connection");
  } else {
    OnTlsFailed(TlsFailure::Handshake, ShortReason(socket_->errorString()));
  }
}

void QtSocket::OnTlsFailed(TlsFailure failure, std::string reason) {
  Detach(Retire::Queued);
  if (events_) events_->SocketTlsFailed(failure, reason);
}

void QtSocket::OnProxyFailed() {
  // Qt's own words: "Connection to proxy refused", "Proxy authentication required", or what
  // the proxy said of the server ("Connection refused", "Host not found").
  std::string reason = socket_->errorString().toStdString();
  if (reason.empty()) reason = "the proxy closed the connection";
  Detach(Retire::Queued);
  if (events_) events_->SocketProxyFailed(reason);
}

std::int64_t QtSocket::Available() const {
  if (direct_) return static_cast<std::int64_t>(direct_->Buffered());
  return socket_ ? socket_->bytesAvailable() : 0;
}

void QtSocket::NotifyData() {
  // A notification already running checks for newer bytes when it returns. Nothing is
  // announced while a handshake is under way.
  if ((!socket_ && !direct_) || !established_ || inDataArrival_ || !events_ ||
      tls_ == Tls::Starting) {
    return;
  }
  const qint64 available = Available();
  if (available <= 0) return;
  const auto alive = alive_;
  const auto generation = generation_;
  inDataArrival_ = true;
  readDuringArrival_ = 0;
  events_->SocketDataArrival(static_cast<std::int32_t>(
      std::min<qint64>(available, std::numeric_limits<std::int32_t>::max())));
  if (!*alive) return;
  inDataArrival_ = false;
  // Qt does not repeat readyRead for bytes that came in while the handler ran (say, in a nested
  // event loop), so announce those once control is back in the event loop.
  const qint64 announced = generation == generation_ ? available - readDuringArrival_ : 0;
  if (Available() > announced) ScheduleData();
}

void QtSocket::ScheduleData() {
  QObject* context = socket_ ? static_cast<QObject*>(socket_) : direct_ ? direct_->Context() : nullptr;
  if (dataScheduled_ || !context) return;
  dataScheduled_ = true;
  QMetaObject::invokeMethod(
      context,
      [this, alive = alive_, generation = generation_] {
        if (!*alive || generation != generation_) return;
        dataScheduled_ = false;
        NotifyData();
      },
      Qt::QueuedConnection);
}

}  // namespace platform
