/*
 * Converts a settings map to and from a JSON object that holds only booleans, integers, doubles,
 * strings, string lists and string-to-string maps. Reading skips members of any other shape and
 * keeps the rest. Writing fails for the whole file when any one value has no JSON form. The same
 * two functions are registered as a QSettings format named json, so QSettings and SettingsFile
 * read and write one shared text.
 */
#include "core/storage/typed_settings_format.h"

#include <cstdint>
#include <limits>

#include <QIODevice>
#include <QStringList>
#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace movaro {
namespace {

using Json = nlohmann::json;

std::optional<QVariant> fromJson(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return QVariant(value.get<bool>());
    case Json::value_t::number_integer:
      return QVariant(static_cast<qlonglong>(value.get<std::int64_t>()));
    // Non-negative JSON integers arrive as unsigned. Those up to the qlonglong maximum become
    // qlonglong, so getInt accepts them; for example, 5 reads as qlonglong 5. Only larger values
    // stay qulonglong.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max())) {
        return QVariant(static_cast<qlonglong>(u));
      }
      return QVariant(static_cast<qulonglong>(u));
    }
    case Json::value_t::number_float:
      return QVariant(value.get<double>());
    case Json::value_t::string:
      return QVariant(QString::fromStdString(value.get<std::string>()));
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // One non-string member drops the whole map, not just that entry.
        if (!it->is_string()) return std::nullopt;
        map.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
      }
      return QVariant(map);
    }
    case Json::value_t::array: {
      QStringList list;
      for (const auto& element : value) {
        // Likewise, one non-string element drops the whole list.
        if (!element.is_string()) return std::nullopt;
        list.append(QString::fromStdString(element.get<std::string>()));
      }
      return QVariant(list);
    }
    default:
      // Null and other JSON kinds have no settings value, so their keys are skipped.
      return std::nullopt;
  }
}

std::optional<Json> toJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return Json(value.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return Json(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      // Written as unsigned JSON numbers. Read back, values within the qlonglong range come back
      // as qlonglong.
      return Json(static_cast<std::uint64_t>(value.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
      return Json(value.toDouble());
    case QMetaType::QString:
      return Json(value.toString().toStdString());
    case QMetaType::QStringList: {
      Json list = Json::array();
      for (const QString& s : value.toStringList()) list.push_back(s.toStdString());
      return list;
    }
    case QMetaType::QVariantMap: {
      Json map = Json::object();
      const QVariantMap m = value.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it) {
        // Mirrors fromJson: only maps whose values are all strings can be written.
        if (it.value().typeId() != QMetaType::QString) return std::nullopt;
        map[it.key().toStdString()] = it.value().toString().toStdString();
      }
      return map;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool readTypedSettings(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray bytes = device.readAll();
  // An empty or whitespace-only file reads as an empty map, not as damage.
  if (bytes.trimmed().isEmpty()) return true;
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  Json root = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  // The top level must be an object. An array or a scalar makes the whole file unreadable.
  if (root.is_discarded() || !root.is_object()) return false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // A value this format never writes is skipped, not guessed at.
    if (auto v = fromJson(it.value())) map.insert(QString::fromStdString(it.key()), *v);
  }
  return true;
}

bool writeTypedSettings(QIODevice& device, const QSettings::SettingsMap& map) {
  Json root = Json::object();
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    auto v = toJson(it.value());
    // A value with no JSON form fails the write before anything reaches the device.
    if (!v) return false;
    root[it.key().toStdString()] = std::move(*v);
  }
  const std::string text = root.dump(2) + "\n";
  // A short write counts as a failure.
  return device.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

QSettings::Format typedSettingsFormat() {
  // Registered once per process on the first call; every later call returns the same format.
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("json"), &readTypedSettings, &writeTypedSettings, Qt::CaseSensitive);
  return format;
}

}  // namespace movaro
