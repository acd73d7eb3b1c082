// SPDX-License-Identifier: MIT
#include "platform/QtHostName.h"

#include <QHostAddress>
#include <QMultiMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace platform {
namespace {

QString WithoutFinalDot(QString name) {
  if (name.endsWith(u'.')) name.chop(1);
  return name;
}

// The name a certificate must hold, as compared: ASCII form, lower case, no final dot.
QString ReferenceName(const QString& host) {
  const QString name = WithoutFinalDot(host);
  const QByteArray ace = QUrl::toAce(name);
  return (ace.isEmpty() ? name : QString::fromLatin1(ace)).toLower();
}

// One DNS name of a certificate against the reference name. "*" stands for exactly one whole
// label, and only as the left-most of at least three: "*.example.org" is for a.example.org,
// not for a.b.example.org nor example.org; "f*.example.org" and "*.org" are for nothing.
bool DnsNameMatches(const QString& presented, const QString& reference) {
  const QString name = WithoutFinalDot(presented).toLower();
  if (name.isEmpty() || reference.isEmpty()) return false;
  if (!name.startsWith(u"*.")) return !name.contains(u'*') && name == reference;
  const QStringView parent = QStringView(name).mid(2);
  if (parent.contains(u'*') || !parent.contains(u'.') || parent.startsWith(u'.')) return false;
  const qsizetype dot = reference.indexOf(u'.');
  return dot > 0 && QStringView(reference).mid(dot + 1) == parent;
}

}  // namespace

bool certificateMatchesHost(const QSslCertificate& certificate, std::string_view host) {
  if (certificate.isNull() || host.empty()) return false;
  const QString name = QString::fromLatin1(host.data(), static_cast<qsizetype>(host.size()));
  const QMultiMap<QSsl::AlternativeNameEntryType, QString> alternatives =
      certificate.subjectAlternativeNames();
  const QStringList addresses = alternatives.values(QSsl::AlternativeNameEntryType::IpAddressEntry);
  const QStringList dnsNames = alternatives.values(QSsl::AlternativeNameEntryType::DnsEntry);

  if (QHostAddress address; address.setAddress(name)) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const QString& entry) {
      return QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion);
    });
  }
  const QString reference = ReferenceName(name);
  const auto matches = [&](const QString& presented) { return DnsNameMatches(presented, reference); };
  // A certificate that names its hosts in alternative names is for those alone.
  if (!addresses.isEmpty() || !dnsNames.isEmpty()) {
    return std::any_of(dnsNames.begin(), dnsNames.end(), matches);
  }
  const QStringList commonNames = certificate.subjectInfo(QSslCertificate::CommonName);
  return std::any_of(commonNames.begin(), commonNames.end(), matches);
}

}  // namespace platform
