/*
 * Decides from a verified manifest what this installation is offered: a stable rollout bucket, the
 * release for the platform keys, localized notes, and the running build parsed from text.
 */
#include "core/update/update_policy.h"

#include <array>

#include <openssl/evp.h>

namespace movaro {

std::optional<UpdateOffer> UpdatePolicy::pick(int bucket, qint64 runningBuild, const UpdateManifest& manifest,
                                              const QStringList& platformKeys) {
  const UpdateRelease* release = nullptr;
  for (const QString& key : platformKeys) {
    // The search stops at the first key with any release, even an older one. Example: with keys a
    // and b, where a holds build 5 while build 6 runs, the result is none even if b holds build 7.
    if ((release = manifest.release(key))) break;
  }
  if (!release || release->build <= runningBuild) return std::nullopt;
  // A rollout of 100 or more includes everyone and 0 or less no one; otherwise the bucket must be
  // below it, so rollout 25 admits buckets 0 to 24.
  if (release->rollout < 100 && (release->rollout <= 0 || bucket >= release->rollout)) return std::nullopt;
  return UpdateOffer{*release, runningBuild < release->minBuild};
}

int UpdatePolicy::bucketOf(const QString& installId) {
  const QByteArray bytes = installId.toUtf8();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return static_cast<int>(head % 100);
}

std::optional<QString> UpdatePolicy::notesFor(const UpdateNotes& notes, const QString& languageCode) {
  for (const QString& code : {languageCode, QStringLiteral("en"), QStringLiteral("zh-Hans"), QStringLiteral("zh")}) {
    const auto it = notes.constFind(code);
    if (it == notes.constEnd()) continue;
    const QString text = it.value().trimmed();
    if (!text.isEmpty()) return text;
  }
  return std::nullopt;
}

qint64 UpdatePolicy::parseBuild(const QString& buildText) {
  bool ok = false;
  const qint64 value = buildText.trimmed().toLongLong(&ok, 10);
  // Text that is not a whole decimal number, such as "1.2" or empty, gives 0; since manifests
  // require build ≥ 1, every release then counts as newer.
  return ok ? value : 0;
}

}  // namespace movaro
