#include "core/runtime/outbounds_fingerprint.h"

#include <openssl/evp.h>

#include <stdexcept>

#include <QByteArray>
#include <nlohmann/json.hpp>

#include "core/model/informational_name_rule.h"
#include "core/storage/canonical_json.h"
#include "core/subscription/heavy_work.h"

namespace movaro {

QString canonicalOutbounds(const QString& text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.toStdString());
  } catch (const nlohmann::json::exception&) {
    return text;
  }
  if (!value.is_array()) return text;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : value) {
    if (!element.is_object()) return text;
    const auto name = element.find("name");
    if (name != element.end() && name->is_string() &&
        InformationalNameRule::matches(QString::fromStdString(name->get<std::string>()))) {
      continue;
    }
    kept.push_back(std::move(element));
  }
  return canonicalJsonEncode(kept);
}

QString outboundsFingerprint(const QString& text) {
  const QByteArray bytes = canonicalOutbounds(text).toUtf8();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.constData(), static_cast<std::size_t>(bytes.size()), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

QCoro::Task<QString> computeOutboundsFingerprint(QString text) {
  const qsizetype size = text.size();
  co_return co_await runHeavy(size, [](const QString& input) { return outboundsFingerprint(input); },
                              std::move(text));
}

}  // namespace movaro
