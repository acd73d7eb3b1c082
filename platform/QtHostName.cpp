// SPDX-License-Identifier: MIT
#include "platform/QtHostName.h"

#include <QHostAddress>
#include <QMultiMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "platform/HostName.h"

namespace platform {
namespace {

// Gives a Latin-1 name in its ASCII form through QUrl::toAce, so international names in the
// certificate and host compare alike.
std::string AceName(std::string_view name) {
  const QByteArray ace =
      QUrl::toAce(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
  return ace.toStdString();
}

}  // namespace

bool certificateMatchesHost(const QSslCertificate& certificate, std::string_view host) {
  if (certificate.isNull()) return false;
  const QMultiMap<QSsl::AlternativeNameEntryType, QString> alternatives =
      certificate.subjectAlternativeNames();
  // DNS entries, IP entries and common names are kept apart; CertificateNamesMatchHost decides
  // which of them count.
  CertificateNames names;
  for (const QString& entry : alternatives.values(QSsl::AlternativeNameEntryType::DnsEntry)) {
    names.dnsNames.push_back(entry.toStdString());
  }
  for (const QString& entry : alternatives.values(QSsl::AlternativeNameEntryType::IpAddressEntry)) {
    const QHostAddress address(entry);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      const quint32 ip4 = address.toIPv4Address();
      const char bytes[4] = {static_cast<char>(ip4 >> 24), static_cast<char>((ip4 >> 16) & 0xff),
                             static_cast<char>((ip4 >> 8) & 0xff), static_cast<char>(ip4 & 0xff)};
      names.ipAddresses.emplace_back(bytes, sizeof bytes);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      const Q_IPV6ADDR ip6 = address.toIPv6Address();
      // The 16 bytes are taken as Qt holds them, already in network order.
      names.ipAddresses.emplace_back(reinterpret_cast<const char*>(ip6.c), sizeof ip6.c);
    } else {
      names.ipAddresses.emplace_back();  // an entry all the same, though it names nothing
    }
  }
  // Every common name is passed, in the order Qt lists them.
  for (const QString& name : certificate.subjectInfo(QSslCertificate::CommonName)) {
    names.commonNames.push_back(name.toStdString());
  }
  return CertificateNamesMatchHost(names, host, AceName);
}

}  // namespace platform
