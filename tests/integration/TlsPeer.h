// SPDX-License-Identifier: MIT
// A scripted peer on loopback that can speak TLS: it accepts connections as QSslSockets that
// stay plain until the test starts the server's side of a handshake, or that start one at once
// (TLS from the first byte). It shows a certificate made by `dev/dovecot.sh certs` for the test
// run: "server" (localhost, 127.0.0.1) or "other" (other.example), both signed by "ca".
#pragma once

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <string>

namespace tlspeer {

// The folder of the run's certificates, and the path of one of them.
inline std::string CertDir() { return MIRVO_TEST_TLS_DIR; }
inline std::string CertPath(const std::string& name) { return CertDir() + "/" + name + ".pem"; }

inline QByteArray ReadFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Server final : public QTcpServer {
 public:
  enum class Start { Plain, Tls };

  explicit Server(Start start = Start::Plain, const std::string& identity = "server")
      : Server(start, CertPath(identity), CertDir() + "/" + identity + ".key") {}

  // Shows the certificates of the PEM file `certificates` (the server's first, then any issuers
  // to send with it), with the EC or RSA key in `key`. Weak keys and signatures are shown too:
  // judging them is the client's job.
  Server(Start start, const std::string& certificates, const std::string& key) : start_(start) {
    configuration_ = QSslConfiguration::defaultConfiguration();
    configuration_.setLocalCertificateChain(QSslCertificate::fromData(ReadFile(certificates)));
    const QByteArray keyText = ReadFile(key);
    QSslKey privateKey(keyText, QSsl::Ec, QSsl::Pem);
    if (privateKey.isNull()) privateKey = QSslKey(keyText, QSsl::Rsa, QSsl::Pem);
    configuration_.setPrivateKey(privateKey);
    configuration_.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration_.setBackendConfigurationOption("CipherString", "DEFAULT:@SECLEVEL=0");
    listen(QHostAddress::LocalHost, 0);
  }

  // True when the certificate and key could be read.
  [[nodiscard]] bool Ready() const {
    return isListening() && !configuration_.localCertificateChain().isEmpty() &&
           !configuration_.localCertificate().isNull() && !configuration_.privateKey().isNull();
  }

  // The next accepted connection, or null.
  [[nodiscard]] QSslSocket* Next() { return qobject_cast<QSslSocket*>(nextPendingConnection()); }

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(configuration_);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    if (start_ == Start::Tls) socket->startServerEncryption();
    addPendingConnection(socket);
  }

 private:
  Start start_;
  QSslConfiguration configuration_;
};

}  // namespace tlspeer
