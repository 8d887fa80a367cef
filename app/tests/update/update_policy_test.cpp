/*
 * Checks the update-choice rules and the installer used where updates are unsupported.
 * UpdatePolicy::pick takes a rollout bucket, the running build, a manifest and an ordered list of
 * platform keys, and returns an optional offer with a forced flag. bucketOf, notesFor and
 * parseBuild supply its inputs and the offer's text. The helpers build manifests directly, so no
 * signing or parsing is involved.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "core/update/update_policy.h"
#include "platform/update_installer/no_update_installer.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

UpdateManifest manifestWith(QList<UpdateRelease> releases) {
  UpdateManifest manifest;
  manifest.platforms = std::move(releases);
  return manifest;
}

// Version text is 1.0 followed by the build; by default rollout admits every bucket and there is
// no minimum build.
UpdateRelease release(const QString& key, qint64 build, int rollout = 100, qint64 minBuild = 0) {
  UpdateRelease r;
  r.key = key;
  r.version = QStringLiteral("1.0.%1").arg(build);
  r.build = build;
  r.rollout = rollout;
  r.minBuild = minBuild;
  return r;
}

TEST(UpdatePolicy, PicksByPlatformBuildRolloutAndMinimumBuild) {
  const QStringList mac{QStringLiteral("macos")};
  struct Case {
    const char* name;
    QList<UpdateRelease> releases;
    int bucket;
    qint64 running;
    std::optional<bool> forced;  // none: no offer
  };
  // An offer needs a build above the running one and a bucket below rollout: rollout 1 admits only
  // bucket 0, and rollout 99 stops at bucket 98. It is forced when minBuild exceeds the running
  // build, yet rollout 0 gives no offer even then.
  const std::vector<Case> cases = {
      {"no macos entry", {release(QStringLiteral("windows"), 90)}, 0, 5, std::nullopt},
      {"same build", {release(QStringLiteral("macos"), 5)}, 0, 5, std::nullopt},
      {"newer, everyone", {release(QStringLiteral("macos"), 6)}, 99, 5, false},
      {"rollout 1, bucket 0", {release(QStringLiteral("macos"), 6, 1)}, 0, 5, false},
      {"rollout 1, bucket 1", {release(QStringLiteral("macos"), 6, 1)}, 1, 5, std::nullopt},
      {"rollout 99, bucket 98", {release(QStringLiteral("macos"), 6, 99)}, 98, 5, false},
      {"rollout 99, bucket 99", {release(QStringLiteral("macos"), 6, 99)}, 99, 5, std::nullopt},
      {"rollout 0 even when forced", {release(QStringLiteral("macos"), 6, 0, 9)}, 0, 5, std::nullopt},
      {"min build equal to running", {release(QStringLiteral("macos"), 6, 100, 5)}, 0, 5, false},
      {"min build one above", {release(QStringLiteral("macos"), 6, 100, 6)}, 0, 5, true},
  };
  for (const Case& c : cases) {
    const auto offer = UpdatePolicy::pick(c.bucket, c.running, manifestWith(c.releases), mac);
    EXPECT_EQ(offer.has_value(), c.forced.has_value()) << c.name;
    if (offer && c.forced) {
      EXPECT_EQ(offer->forced, *c.forced) << c.name;
      EXPECT_EQ(offer->release.key, QStringLiteral("macos")) << c.name;
    }
  }
}

TEST(UpdatePolicy, PlatformKeysAreTriedInOrder) {
  const auto manifest = manifestWith({release(QStringLiteral("b"), 8), release(QStringLiteral("a"), 9)});
  // Key order decides, not manifest order: a then b gives build 9, and the absent key c is passed
  // over to reach b.
  EXPECT_EQ(UpdatePolicy::pick(0, 1, manifest, {QStringLiteral("a"), QStringLiteral("b")})->release.build, 9);
  EXPECT_EQ(UpdatePolicy::pick(0, 1, manifest, {QStringLiteral("c"), QStringLiteral("b")})->release.build, 8);
  // The first key with a release decides, even when that release is not newer.
  EXPECT_FALSE(UpdatePolicy::pick(0, 9, manifest, {QStringLiteral("a"), QStringLiteral("b")}).has_value());
}

TEST(UpdatePolicy, BucketIsStableAndSpread) {
  // SHA-256("abc") begins ba 78 16 bf: 0xba7816bf % 100.
  EXPECT_EQ(UpdatePolicy::bucketOf(QStringLiteral("abc")), static_cast<int>(0xba7816bfu % 100));
  EXPECT_EQ(UpdatePolicy::bucketOf(QStringLiteral("0123456789abcdef")),
            UpdatePolicy::bucketOf(QStringLiteral("0123456789abcdef")));
  // 200 ids should land in more than 70 of the 100 buckets, and every bucket stays within 0 to 99.
  QSet<int> buckets;
  for (int i = 0; i < 200; ++i) buckets.insert(UpdatePolicy::bucketOf(QStringLiteral("install-%1").arg(i)));
  EXPECT_GT(buckets.size(), 70);
  for (int bucket : buckets) EXPECT_TRUE(bucket >= 0 && bucket < 100);
}

TEST(UpdatePolicy, NotesFallBackThroughEnglishAndChinese) {
  // Lookup tries the requested language, then en, then Chinese, skipping blank text and trimming
  // the result: ja falls past the blank en to the trimmed zh-Hans note, ko reaches a plain zh
  // entry, and German notes alone give nothing for fr.
  const UpdateNotes notes{{QStringLiteral("en"), QStringLiteral("   ")}, {QStringLiteral("zh-Hans"), QStringLiteral(" 更快 ")}};
  EXPECT_EQ(UpdatePolicy::notesFor(notes, QStringLiteral("ja")), QStringLiteral("更快"));
  const UpdateNotes german{{QStringLiteral("de"), QStringLiteral("Schneller")}};
  EXPECT_EQ(UpdatePolicy::notesFor(german, QStringLiteral("fr")), std::nullopt);
  EXPECT_EQ(UpdatePolicy::notesFor(german, QStringLiteral("de")), QStringLiteral("Schneller"));
  const UpdateNotes plainZh{{QStringLiteral("zh"), QStringLiteral("中文")}, {QStringLiteral("pt-BR"), QStringLiteral("Rápido")}};
  EXPECT_EQ(UpdatePolicy::notesFor(plainZh, QStringLiteral("pt-BR")), QStringLiteral("Rápido"));
  EXPECT_EQ(UpdatePolicy::notesFor(plainZh, QStringLiteral("ko")), QStringLiteral("中文"));
}

TEST(UpdatePolicy, ParsesTheBuildText) {
  // Only decimal digits count, after trimming; a fraction, empty text or hex gives 0.
  EXPECT_EQ(UpdatePolicy::parseBuild(QStringLiteral(" 42 ")), 42);
  EXPECT_EQ(UpdatePolicy::parseBuild(QStringLiteral("2")), 2);
  EXPECT_EQ(UpdatePolicy::parseBuild(QStringLiteral("1.2")), 0);
  EXPECT_EQ(UpdatePolicy::parseBuild(QString()), 0);
  EXPECT_EQ(UpdatePolicy::parseBuild(QStringLiteral("0x10")), 0);
}

TEST(NoUpdateInstaller, SupportsNothingAndInstallsNothing) {
  // This installer reports an unsupported target yet grants permission, and install fails with
  // reason unsupported and an empty detail.
  NoUpdateInstaller installer;
  const UpdateTarget target = test_support::runUntilDone(installer.target());
  EXPECT_FALSE(target.supported());
  EXPECT_EQ(target, UpdateTarget::unsupportedTarget());
  EXPECT_EQ(test_support::runUntilDone(installer.permission()), InstallPermission::granted);
  EXPECT_EQ(test_support::runUntilDone(installer.requestInstallPermission()), InstallPermission::granted);
  const InstallOutcome outcome = test_support::runUntilDone(
      installer.install(VerifiedPackage{QStringLiteral("/tmp/x.zip"), QStringLiteral("macos"), QStringLiteral("1"), 2, 3}));
  EXPECT_EQ(outcome, InstallOutcome(InstallFailed{QStringLiteral("unsupported"), QString()}));
}

}  // namespace
}  // namespace movaro
