// SPDX-License-Identifier: MIT
#include "client/ControlRecord.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <cmath>
#include <map>

namespace skarvel {
namespace {

constexpr int kMaxExtent = 1000000;

// The one value element inside the current <property> (<string>, <number>, <rect>, ...): its
// name into `kind` and its text into `text`. Consumes the end of the property.
bool ReadPropertyValue(QXmlStreamReader& xml, QString& kind, QString& text) {
  int values = 0;
  // Each pass reads one child of <property> whole, nested elements included. The loop stops at the
  // end tag of <property>, which it consumes. Zero values or two (as in
  // <string>a</string><number>1</number>) give false.
  while (xml.readNextStartElement()) {
    kind = xml.name().toString();
    text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    ++values;
  }
  return values == 1 && !xml.hasError();
}

}  // namespace

// The document is parsed in one pass. Only while inside the wanted widget are the start and end
// tags counted in `depth`; properties are gathered there and checked only after the whole document
// has parsed.
std::optional<ControlRecord> ReadControlRecord(std::string_view uiBytes, std::string_view name) {
  const QByteArray bytes = QByteArray::fromRawData(uiBytes.data(),
                                                   static_cast<qsizetype>(uiBytes.size()));
  const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QXmlStreamReader xml(bytes);
  int found = 0;
  int depth = 0;        // element depth while inside the wanted widget, else 0
  std::map<QString, std::pair<QString, QString>> props;  // name -> (kind, text)
  bool repeated = false;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (depth == 0) {
        // Names are matched only outside the wanted widget. An inner widget with the same name
        // does not raise `found`.
        if (xml.name() == u"widget" && xml.attributes().value(QLatin1String("name")) == wanted) {
          ++found;
          depth = 1;
        }
        continue;
      }
      ++depth;
      // Only the widget's own properties, not those of widgets inside it.
      if (depth == 2 && xml.name() == u"property") {
        const QString prop = xml.attributes().value(QLatin1String("name")).toString();
        QString kind;
        QString text;
        if (!ReadPropertyValue(xml, kind, text)) return std::nullopt;
        --depth;  // ReadPropertyValue consumed the end of <property>
        // A name seen twice rejects the whole record, even if it is none of the four that are
        // read.
        if (props.count(prop)) repeated = true;
        props[prop] = {kind, text};
      }
    } else if (token == QXmlStreamReader::EndElement && depth > 0) {
      --depth;
    }
  }
  // Checked after the loop, so malformed XML anywhere in the document rejects the record, even
  // after the widget.
  if (xml.hasError() || found != 1 || repeated) return std::nullopt;

  auto value = [&](const char* prop, const char* kind) -> std::optional<QString> {
    const auto it = props.find(QString::fromLatin1(prop));
    if (it == props.end() || it->second.first != QLatin1String(kind)) return std::nullopt;
    return it->second.second;
  };
  auto extent = [&](const char* prop) -> std::optional<int> {
    const std::optional<QString> text = value(prop, "number");
    if (!text) return std::nullopt;
    bool ok = false;
    // Trimmed and parsed in base 10. " 2540 " gives 2540, while "0" and "1000001" fall outside 1
    // to kMaxExtent and give nullopt.
    const int v = text->trimmed().toInt(&ok, 10);
    if (!ok || v < 1 || v > kMaxExtent) return std::nullopt;
    return v;
  };
  const std::optional<QString> progId = value("progId", "string");
  const std::optional<QString> classId = value("classId", "string");
  const std::optional<int> x = extent("extentX");
  const std::optional<int> y = extent("extentY");
  if (!progId || progId->isEmpty() || !classId || !x || !y) return std::nullopt;
  // A classId string that does not parse gives nullopt.
  const std::optional<platform::Guid> clsid = platform::Guid::Parse(classId->toStdString());
  if (!clsid) return std::nullopt;
  return ControlRecord{progId->toStdString(), *clsid, *x, *y};
}

int HimetricToTwips(int himetric) {
  // Computed in double so the product cannot overflow int, then rounded half away from zero. 2540
  // gives 1440, 1 gives 0.567 and so 1, and 1000000 gives 566929.
  return static_cast<int>(std::lround(static_cast<double>(himetric) * 1440.0 / 2540.0));
}

}  // namespace skarvel
