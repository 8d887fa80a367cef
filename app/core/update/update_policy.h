#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/update/update_manifest.h"

namespace movaro {

// A release offered to this installation. Offers are compared by the release's build.
struct UpdateOffer {
  UpdateRelease release{};
  bool forced = false;  // the running build is below the release's minimum build

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The stateless rules that decide whether a verified manifest offers anything here.
struct UpdatePolicy {
  // The first release under one of `platformKeys` (in their order) that is newer than
  // `runningBuild` and whose rollout includes `bucket` (0..99).
  static std::optional<UpdateOffer> pick(int bucket, qint64 runningBuild, const UpdateManifest& manifest,
                                         const QStringList& platformKeys);
  // A stable bucket 0..99: the first four bytes of SHA-256 of the id, big-endian, modulo 100.
  static int bucketOf(const QString& installId);
  // The notes in `languageCode`, else English, else Simplified Chinese; trimmed, never blank.
  static std::optional<QString> notesFor(const UpdateNotes& notes, const QString& languageCode);
  // The application's build text as a number; 0 when it is none.
  static qint64 parseBuild(const QString& buildText);
};

}  // namespace movaro
