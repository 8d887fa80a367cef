/*
 * Tests FileRulesetInstaller, which copies two bundled rule lists from an AssetSource into a
 * directory. It then writes a version file naming each list's size and digest, so later calls can
 * check instead of copying. ensureInstalled() returns the absolute directory path, or nullopt with
 * a logged warning when the directory cannot be made, an asset is missing or a copy fails. The
 * fixture builds a fresh installer for each install() call over FakeAssets, which counts loads and
 * can hold every load behind a gate. The tests then read the files back, list the directory and
 * inspect the RecordingLog; the last ones check the real bundled lists.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "assets/asset_source.h"
#include "assets/bundle_asset_source.h"
#include "core/async/shared_future.h"
#include "core/config/ruleset_installer.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::runUntilDone;
using testing_fakes::RecordingLog;

// Names as the installer writes them into the directory; the assets themselves sit under
// assets/rulesets/.
const QString kGeoip = QStringLiteral("geoip-cn.txt");
const QString kGeosite = QStringLiteral("geosite-cn.txt");
const QString kVersion = QStringLiteral(".ruleset-version");

// Assets in memory; counts loads and can hold them until a gate opens.
class FakeAssets final : public AssetSource {
 public:
  QHash<QString, QByteArray> files{
      {QStringLiteral("assets/rulesets/geoip-cn.txt"), QByteArray("# ranges\n1.0.1.0/24\n")},
      {QStringLiteral("assets/rulesets/geosite-cn.txt"), QByteArray("# domains\nexample.cn\n")},
  };
  // Incremented on every load call before any wait, so a load held at the gate is already counted.
  int loads = 0;
  // When set, every load waits on this future before looking up its key; the concurrency test uses
  // it to keep the first run open.
  std::optional<SharedFuture<void>> gate;

  QCoro::Task<QByteArray> load(QString key) override {
    ++loads;
    if (gate) {
      // Awaits a local copy, so resetting gate while a load is suspended does not touch the object
      // being awaited.
      SharedFuture<void> waiting = *gate;
      co_await waiting;
    }
    const auto it = files.constFind(key);
    // A missing key throws AssetLoadException, which the installer turns into the missing-asset
    // warning.
    if (it == files.constEnd()) throw AssetLoadException(key);
    co_return QByteArray(*it);
  }
};

QByteArray readFile(const QString& path) {
  QFile file(path);
  // Returns the marker <missing> for an unreadable file, so a comparison fails with a readable
  // value instead of matching an empty file.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

QStringList entries(const QString& directory) {
  // Hidden entries are included so the dot-prefixed version file and any leftover temporaries show
  // up; sorting by name puts .ruleset-version first.
  return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class RulesetInstallerTest : public ::testing::Test {
 protected:
  QTemporaryDir root;
  // Two levels below the temporary root, so the installer must create the intermediate directories
  // itself.
  QString directory = root.path() + QStringLiteral("/support/rulesets");
  FakeAssets assets;
  RecordingLog log;

  // Each call uses a new installer, as a separate process would, so nothing from an earlier run is
  // shared in memory.
  std::optional<QString> install() {
    FileRulesetInstaller installer(assets, directory, log);
    return runUntilDone(installer.ensureInstalled());
  }
  // Derives the version the current fake assets should produce, so the tests follow any change to
  // those files.
  QString expectedVersion() const {
    return FileRulesetInstaller::expectedFor(
               {assets.files.value(QStringLiteral("assets/rulesets/geoip-cn.txt")),
                assets.files.value(QStringLiteral("assets/rulesets/geosite-cn.txt"))})
        .text;
  }
  void expectInstalled() {
    EXPECT_EQ(readFile(directory + u'/' + kGeoip),
              assets.files.value(QStringLiteral("assets/rulesets/geoip-cn.txt")));
    EXPECT_EQ(readFile(directory + u'/' + kGeosite),
              assets.files.value(QStringLiteral("assets/rulesets/geosite-cn.txt")));
    EXPECT_EQ(readFile(directory + u'/' + kVersion), expectedVersion().toUtf8());
    // Exactly these three entries, so no temporary or other leftover may remain.
    EXPECT_EQ(entries(directory), (QStringList{kVersion, kGeoip, kGeosite}));
  }
};

TEST_F(RulesetInstallerTest, VersionTextNamesSizeAndDigestOfEachFile) {
  // Three bytes for the first list and zero for the second.
  const auto expected = FileRulesetInstaller::expectedFor({QByteArray("abc"), QByteArray()});
  // The text is v1 followed, for each file in order, by name:size:digest, all joined by |; here
  // that is 3 and 0 bytes with their 64-hex-digit digests.
  EXPECT_EQ(
      expected.text,
      QStringLiteral("v1|geoip-cn.txt:3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                     "|geosite-cn.txt:0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(expected.sizes, (std::map<QString, std::int64_t>{{kGeoip, 3}, {kGeosite, 0}}));
}

TEST_F(RulesetInstallerTest, InstallsOnceAndThenOnlyChecks) {
  FileRulesetInstaller installer(assets, directory, log);
  EXPECT_EQ(runUntilDone(installer.ensureInstalled()), QDir(directory).absolutePath());
  expectInstalled();
  // One load per list on the first run.
  EXPECT_EQ(assets.loads, 2);
  EXPECT_EQ(log.messages(LogLevel::info),
            QStringList{QStringLiteral("规则集已安装（") + expectedVersion() + u'）'});
  EXPECT_EQ(log.lines.first().tag, QStringLiteral("ruleset"));

  EXPECT_EQ(runUntilDone(installer.ensureInstalled()), QDir(directory).absolutePath());
  EXPECT_EQ(assets.loads, 2);  // the assets are not loaded again
  // The check-only second call adds no log line.
  EXPECT_EQ(log.lines.size(), 1);

  // A truncated list under the right version file is noticed by its size and copied again.
  writeFile(directory + u'/' + kGeosite, QByteArray("# dom"));
  EXPECT_EQ(runUntilDone(installer.ensureInstalled()), QDir(directory).absolutePath());
  // Both lists are loaded again, not just the truncated one: 2 + 2 = 4.
  EXPECT_EQ(assets.loads, 4);
  expectInstalled();
}

TEST_F(RulesetInstallerTest, AnotherProcessFindsTheCopyComplete) {
  ASSERT_TRUE(install());
  // Records the version file's modification time to show that the second installer does not
  // rewrite it.
  const QDateTime written = QFileInfo(directory + u'/' + kVersion).lastModified();
  log.lines.clear();
  ASSERT_TRUE(install());
  EXPECT_TRUE(log.lines.isEmpty());  // nothing copied, nothing logged
  EXPECT_EQ(QFileInfo(directory + u'/' + kVersion).lastModified(), written);
  expectInstalled();
}

TEST_F(RulesetInstallerTest, CopiesAgainForAnotherVersionOrAMissingVersionFile) {
  QDir().mkpath(directory);
  // Each case leaves a correct geoip list and a stale geosite list, then a version file that must
  // not be trusted: another version, none at all, bytes that are not UTF-8, or the right text plus
  // a line break.
  struct Case {
    const char* name;
    std::optional<QByteArray> versionFile;
  } cases[] = {
      {"older build", QByteArray("v1|geoip-cn.txt:5:00|geosite-cn.txt:5:00")},
      {"no version file", std::nullopt},
      {"not UTF-8", QByteArray("\xff\xfe")},
      {"version with a line break", expectedVersion().toUtf8() + '\n'},
  };
  for (const Case& c : cases) {
    writeFile(directory + u'/' + kGeoip, assets.files.value(QStringLiteral("assets/rulesets/geoip-cn.txt")));
    writeFile(directory + u'/' + kGeosite, QByteArray("old"));
    // Removes the version file the previous case installed before writing this case's own.
    QFile::remove(directory + u'/' + kVersion);
    if (c.versionFile) writeFile(directory + u'/' + kVersion, *c.versionFile);
    log.lines.clear();
    EXPECT_TRUE(install()) << c.name;
    expectInstalled();
    // Every case must copy again, shown by exactly one info line.
    EXPECT_EQ(log.messages(LogLevel::info).size(), 1) << c.name;
  }
}

TEST_F(RulesetInstallerTest, LeftoverTemporaryFilesAreRemovedBeforeCopying) {
  QDir().mkpath(directory);
  // The .movaro-tmp- prefix marks temporaries; both must be gone after install, while the
  // unrelated keep.me stays.
  writeFile(directory + QStringLiteral("/.movaro-tmp-geoip-cn.txt.4242.7"), QByteArray("half"));
  writeFile(directory + QStringLiteral("/.movaro-tmp-.ruleset-version.1.1"), QByteArray("v1|"));
  writeFile(directory + QStringLiteral("/keep.me"), QByteArray("mine"));
  ASSERT_TRUE(install());
  EXPECT_EQ(entries(directory), (QStringList{kVersion, kGeoip, kGeosite, QStringLiteral("keep.me")}));
}

TEST_F(RulesetInstallerTest, FailedCopyLeavesNoVersionFileAndIsRetried) {
  ASSERT_TRUE(install());
  // A directory in the way makes renaming onto geosite-cn.txt fail.
  QFile::remove(directory + u'/' + kGeosite);
  QDir().mkpath(directory + u'/' + kGeosite + QStringLiteral("/blocker"));
  // A changed asset makes the expected version differ from the installed one, which forces a copy.
  assets.files[QStringLiteral("assets/rulesets/geoip-cn.txt")] = QByteArray("# newer\n1.0.2.0/23\n");
  log.lines.clear();

  // The failed copy returns nullopt, leaves no version file and removes its temporaries.
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_FALSE(QFile::exists(directory + u'/' + kVersion));
  EXPECT_EQ(log.messages(LogLevel::warn),
            QStringList{QStringLiteral("装不上：拷贝失败（Is a directory）。本次按「无规则」降级。")});
  for (const QString& name : entries(directory))
    EXPECT_FALSE(name.startsWith(QStringLiteral(".movaro-tmp-")));

  // Once the obstacle is gone, the next call copies again and succeeds.
  QDir(directory + u'/' + kGeosite).removeRecursively();
  EXPECT_TRUE(install());
  expectInstalled();
}

TEST_F(RulesetInstallerTest, UncreatableDirectoryGivesNone) {
  // A plain file where the parent directory belongs makes creating the ruleset directory fail.
  writeFile(root.path() + QStringLiteral("/support"), QByteArray("a file where a directory belongs"));
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(
      log.messages(LogLevel::warn),
      QStringList{QStringLiteral("装不上：建不出规则集目录（Not a directory）。本次按「无规则」降级。")});
  // The directory failure comes before any asset load.
  EXPECT_EQ(assets.loads, 0);
}

TEST_F(RulesetInstallerTest, MissingAssetGivesNoneAndWritesNothing) {
  assets.files.remove(QStringLiteral("assets/rulesets/geosite-cn.txt"));
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(
      log.messages(LogLevel::warn),
      QStringList{QStringLiteral(
          "装不上：资源里没有 assets/rulesets/ 或文件不全（AssetLoadException）。本次按「无规则」降级。")});
  // entries() lists nothing whether the directory is empty or was never created.
  EXPECT_TRUE(entries(directory).isEmpty());
}

TEST_F(RulesetInstallerTest, ConcurrentCallsShareOneRun) {
  Completer<void> open;
  assets.gate = open.future();
  FileRulesetInstaller installer(assets, directory, log);
  // Both tasks start before the gate opens; the second joins the first run instead of starting its
  // own, so only one load has begun.
  QCoro::Task<std::optional<QString>> first = installer.ensureInstalled();
  QCoro::Task<std::optional<QString>> second = installer.ensureInstalled();
  EXPECT_EQ(assets.loads, 1);
  open.complete();
  EXPECT_EQ(runUntilDone(std::move(first)), QDir(directory).absolutePath());
  EXPECT_EQ(runUntilDone(std::move(second)), QDir(directory).absolutePath());
  // The shared run loads each list once, two loads in all.
  EXPECT_EQ(assets.loads, 2);
  EXPECT_EQ(log.messages(LogLevel::info).size(), 1);
  expectInstalled();
}

// --- The lists the application ships -----------------------------------------------------------

QStringList dataLines(const QByteArray& bytes) {
  // Keeps non-empty lines that do not start with #, which drops comments and the empty piece after
  // a final newline.
  QStringList lines;
  for (const QString& line : QString::fromUtf8(bytes).split(u'\n')) {
    if (!line.isEmpty() && !line.startsWith(u'#')) lines.append(line);
  }
  return lines;
}

TEST(BundledRulesets, InstallFromTheApplicationsAssets) {
  QTemporaryDir root;
  BundleAssetSource assets;
  RecordingLog log;
  FileRulesetInstaller installer(assets, root.path() + QStringLiteral("/rulesets"), log);
  const auto directory = runUntilDone(installer.ensureInstalled());
  ASSERT_TRUE(directory);
  // Every installed file must equal its bundled asset byte for byte.
  for (const QString& name : FileRulesetInstaller::fileNames()) {
    EXPECT_EQ(readFile(*directory + u'/' + name),
              BundleAssetSource::read(QStringLiteral("assets/rulesets/") + name));
  }
}

TEST(BundledRulesets, GeoipListHoldsMainlandCidrBlocks) {
  const QStringList lines =
      dataLines(BundleAssetSource::read(QStringLiteral("assets/rulesets/geoip-cn.txt")));
  // Four dotted numbers and a prefix length; the octet and prefix ranges are checked after the
  // match.
  const QRegularExpression v4(QStringLiteral(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/(\d{1,2})$)"));
  struct Block {
    quint32 first;
    quint32 last;
  };
  QList<Block> blocks;
  int v6 = 0;
  for (const QString& line : lines) {
    // A colon marks an IPv6 entry, for which only the prefix length is checked.
    if (line.contains(u':')) {
      ++v6;
      const int slash = static_cast<int>(line.indexOf(u'/'));
      ASSERT_GT(slash, 0) << line.toStdString();
      const int prefix = line.mid(slash + 1).toInt();
      EXPECT_TRUE(prefix >= 8 && prefix <= 128) << line.toStdString();
      continue;
    }
    const auto m = v4.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    quint32 address = 0;
    for (int i = 1; i <= 4; ++i) {
      const int octet = m.captured(i).toInt();
      ASSERT_LE(octet, 255) << line.toStdString();
      address = (address << 8) | static_cast<quint32>(octet);
    }
    const int prefix = m.captured(5).toInt();
    ASSERT_TRUE(prefix >= 8 && prefix <= 32) << line.toStdString();
    // Host bits below the prefix: /24 gives 0x000000FF. /32 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    const quint32 hostMask = prefix == 32 ? 0 : (0xFFFFFFFFu >> prefix);
    EXPECT_EQ(address & hostMask, 0u) << "not aligned: " << line.toStdString();
    blocks.append({address, address | hostMask});
  }
  // Lower bounds that a truncated or wrongly filtered list would fail.
  EXPECT_GT(blocks.size(), 1000);
  EXPECT_GT(v6, 100);
  const auto covered = [&blocks](quint32 a) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [a](const Block& b) { return a >= b.first && a <= b.last; });
  };
  EXPECT_TRUE(covered((223u << 24) | (5u << 16) | (5u << 8) | 5u));        // a mainland public resolver
  EXPECT_TRUE(covered((114u << 24) | (114u << 16) | (114u << 8) | 114u));  // another one
  // Well-known resolvers outside the mainland and a private address must not be covered.
  EXPECT_FALSE(covered((1u << 24) | (1u << 16) | (1u << 8) | 1u));
  EXPECT_FALSE(covered((8u << 24) | (8u << 16) | (8u << 8) | 8u));
  EXPECT_FALSE(covered((10u << 24) | 1u));
}

TEST(BundledRulesets, GeositeListHoldsDistinctDomainSuffixes) {
  const QStringList lines =
      dataLines(BundleAssetSource::read(QStringLiteral("assets/rulesets/geosite-cn.txt")));
  // Lower-case labels of 1 to 63 letters, digits or inner hyphens, joined by dots, with no
  // wildcard and no trailing dot.
  const QRegularExpression suffix(
      QStringLiteral(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)"));
  for (const QString& line : lines) EXPECT_TRUE(suffix.match(line).hasMatch()) << line.toStdString();
  // A set built from the lines must be as large as the list, so no suffix appears twice.
  EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size());
  EXPECT_GT(lines.size(), 200);
  // Spot checks that the top-level cn and several well-known sites are present.
  for (const char* known : {"cn", "baidu.com", "qq.com", "taobao.com", "bilibili.com"}) {
    EXPECT_TRUE(lines.contains(QString::fromLatin1(known))) << known;
  }
}

}  // namespace
}  // namespace movaro
