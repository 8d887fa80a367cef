/*
 * Checks how signed update manifests are opened and parsed. SignedManifest::open takes an envelope
 * JSON holding a base64 payload, a base64 signature and a key id, checks size, shape, key id and
 * signature, and passes the payload to UpdateManifest::parsePayload. Each refusal is thrown as
 * ManifestRejected carrying one ManifestRejection reason, which lets tests vary one layer at a
 * time. Payload parsing refuses a faulty document outright but skips a single faulty platform
 * entry and names it in skipped. The last two tests run openssl and the update tool binary,
 * showing that envelopes made outside this library open the same way.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/update/update_manifest.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using update_test::dump;
using update_test::payloadJson;
using update_test::TestSigner;
using Json = nlohmann::ordered_json;

class SignedManifestTest : public testing::Test {
 protected:
  // Returns the rejection reason, or nullopt when the envelope opens; any exception other than
  // ManifestRejected passes through and fails the test.
  std::optional<ManifestRejection> rejectionOf(const QByteArray& envelope) const {
    try {
      SignedManifest::open(envelope, signer.keys());
    } catch (const ManifestRejected& e) {
      return e.reason();
    }
    return std::nullopt;
  }
  std::optional<ManifestRejection> payloadRejection(const QByteArray& payload) const {
    // Wraps the payload in a correctly signed envelope, so any rejection comes from the payload
    // checks.
    return rejectionOf(signer.envelope(payload));
  }

  TestSigner signer;
  QByteArray goodPayload = dump(payloadJson("2025-03-01T08:00:00Z"));
};

TEST_F(SignedManifestTest, OpensASignedEnvelopeIntoItsReleases) {
  const UpdateManifest manifest = SignedManifest::open(signer.envelope(goodPayload), signer.keys());
  EXPECT_EQ(manifest.schema, 1);
  EXPECT_EQ(UpdateManifest::formatPublishedAt(manifest.publishedAt), QStringLiteral("2025-03-01T08:00:00Z"));
  ASSERT_EQ(manifest.platforms.size(), 1);
  const UpdateRelease& release = manifest.platforms.first();
  EXPECT_EQ(release.key, QStringLiteral("macos"));
  EXPECT_EQ(release.version, QStringLiteral("1.2.0"));
  EXPECT_EQ(release.build, 7);
  EXPECT_EQ(release.minBuild, 0);
  EXPECT_EQ(release.rollout, 100);
  EXPECT_EQ(release.size, 1000);
  EXPECT_EQ(release.urls, QList<QUrl>{QUrl(QStringLiteral("https://dl.example.test/a.zip"))});
  EXPECT_TRUE(manifest.skipped.isEmpty());
}

TEST_F(SignedManifestTest, RefusesFaultyEnvelopes) {
  const QByteArray payload64 = goodPayload.toBase64();
  const QByteArray sig64 = signer.sign(goodPayload).toBase64();
  auto envelope = [](const Json& json) { return dump(json); };
  // A signer whose key the table lacks; its envelope must still name a known key id, since the
  // expected reason is badSignature rather than unknownKey.
  TestSigner stranger;
  QByteArray flipped = goodPayload;
  // One flipped bit, later paired with the signature of the unchanged payload.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  struct Case {
    const char* name;
    QByteArray envelope;
    ManifestRejection expected;
  };
  // 524,289 bytes is one over kMaxEnvelopeBytes, which the next test fills exactly. The
  // unknown-kid case also carries broken base64 yet yields unknownKey, so the key id is checked
  // before decoding. Unpadded base64 is refused as badEnvelope. A 63-byte signature decodes but
  // counts as badSignature. Text after a NUL must not be cut off and ignored.
  const std::vector<Case> cases = {
      {"one byte above the limit", QByteArray(524289, ' '), ManifestRejection::tooLarge},
      {"not JSON", QByteArray("{\"payload\":"), ManifestRejection::badEnvelope},
      {"not an object", QByteArray("[1,2]"), ManifestRejection::badEnvelope},
      {"invalid UTF-8", QByteArray("{\"payload\":\"\xff\xfe\",\"sig\":\"\",\"kid\":\"movaro-update-1\"}"),
       ManifestRejection::badEnvelope},
      {"payload as object",
       envelope({{"payload", Json::object()}, {"sig", sig64.toStdString()}, {"kid", "movaro-update-1"}}),
       ManifestRejection::badEnvelope},
      {"kid missing", envelope({{"payload", payload64.toStdString()}, {"sig", sig64.toStdString()}}),
       ManifestRejection::badEnvelope},
      {"unknown kid before broken base64",
       envelope({{"payload", "%%%"}, {"sig", "!!"}, {"kid", "other-key"}}), ManifestRejection::unknownKey},
      {"broken base64",
       envelope({{"payload", "%%%"}, {"sig", sig64.toStdString()}, {"kid", "movaro-update-1"}}),
       ManifestRejection::badEnvelope},
      {"base64 without padding",
       envelope({{"payload", payload64.toStdString()},
                 {"sig", sig64.left(sig64.indexOf('=')).toStdString()},
                 {"kid", "movaro-update-1"}}),
       ManifestRejection::badEnvelope},
      {"63-byte signature",
       envelope({{"payload", payload64.toStdString()},
                 {"sig", signer.sign(goodPayload).left(63).toBase64().toStdString()},
                 {"kid", "movaro-update-1"}}),
       ManifestRejection::badSignature},
      {"signed by another key", stranger.envelope(goodPayload), ManifestRejection::badSignature},
      {"bytes after a NUL", signer.envelope(goodPayload) + QByteArray("\0{\"x\":1}", 8),
       ManifestRejection::badEnvelope},
      {"one payload byte changed",
       envelope({{"payload", flipped.toBase64().toStdString()},
                 {"sig", sig64.toStdString()},
                 {"kid", "movaro-update-1"}}),
       ManifestRejection::badSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejectionOf(c.envelope), c.expected) << c.name;
  }
}

TEST_F(SignedManifestTest, EnvelopeOfExactlyTheLimitIsRead) {
  QByteArray envelope = signer.envelope(goodPayload);
  // Pads with trailing blanks, which JSON allows after the value, to exactly the limit, so the
  // size check must be inclusive.
  envelope.append(QByteArray(SignedManifest::kMaxEnvelopeBytes - envelope.size(), ' '));
  ASSERT_EQ(envelope.size(), SignedManifest::kMaxEnvelopeBytes);
  EXPECT_EQ(rejectionOf(envelope), std::nullopt);
}

TEST_F(SignedManifestTest, AKeyOfTheWrongLengthIsABadSignature) {
  // 31 bytes, one short of an Ed25519 public key; the test expects this to surface as
  // badSignature, not as an envelope error.
  const UpdateKeyTable shortKey{{QStringLiteral("movaro-update-1"), QString::fromLatin1(QByteArray(31, 'k').toBase64())}};
  try {
    SignedManifest::open(signer.envelope(goodPayload), shortKey);
    FAIL() << "accepted";
  } catch (const ManifestRejected& e) {
    EXPECT_EQ(e.reason(), ManifestRejection::badSignature);
    // toString wraps the reason's name.
    EXPECT_EQ(e.toString(), QStringLiteral("ManifestRejected(badSignature)"));
  }
}

// A number beyond a double is no parse error to the JSON reader, yet it is a faulty document all the same.
TEST_F(SignedManifestTest, ANumberBeyondADoubleIsAFaultyDocument) {
  const std::string payload64 = goodPayload.toBase64().toStdString();
  const std::string sig64 = signer.sign(goodPayload).toBase64().toStdString();
  // A correctly signed envelope whose extra field n overflows a double.
  const QByteArray envelope = QByteArray::fromStdString(R"({"payload":")" + payload64 + R"(","sig":")" + sig64 +
                                                        R"(","kid":"movaro-update-1","n":1e999})");
  EXPECT_EQ(rejectionOf(envelope), ManifestRejection::badEnvelope);
  // Even an out-of-range number as the whole envelope is badEnvelope.
  EXPECT_EQ(rejectionOf(QByteArray("-1e999")), ManifestRejection::badEnvelope);

  QByteArray payload = goodPayload;
  // Inserted just before the last closing brace, adding a field to the payload's top-level object.
  payload.insert(payload.lastIndexOf('}'), ",\"n\":1e999");
  EXPECT_EQ(payloadRejection(payload), ManifestRejection::badPayload);
  try {
    // parsePayload applies the same rule when called directly, here with an upper-case exponent.
    UpdateManifest::parsePayload(QByteArray("{\"schema\":1E400}"));
    FAIL() << "accepted";
  } catch (const ManifestRejected& e) {
    EXPECT_EQ(e.reason(), ManifestRejection::badPayload);
  }
}

TEST_F(SignedManifestTest, PayloadLimitAndTopLevelRules) {
  Json padded = payloadJson("2025-03-01T08:00:00Z");
  padded["pad"] = "";
  // room is measured with an empty pad, so a pad of room characters makes the dump exactly
  // kMaxPayloadBytes, and room + 1 is one byte over.
  const qsizetype room = SignedManifest::kMaxPayloadBytes - dump(padded).size();
  padded["pad"] = std::string(static_cast<size_t>(room), 'x');
  ASSERT_EQ(dump(padded).size(), SignedManifest::kMaxPayloadBytes);
  EXPECT_EQ(payloadRejection(dump(padded)), std::nullopt);
  padded["pad"] = std::string(static_cast<size_t>(room + 1), 'x');
  EXPECT_EQ(payloadRejection(dump(padded)), ManifestRejection::tooLarge);

  auto with = [](const char* key, Json value) {
    Json json = payloadJson("2025-03-01T08:00:00Z");
    json[key] = std::move(value);
    return dump(json);
  };
  // Numbers written as the payload's text, beyond what JSON values built here can hold.
  auto withSchemaText = [](const char* text) {
    QByteArray payload = dump(payloadJson("2025-03-01T08:00:00Z"));
    // Inserted right after the opening brace, so the schema is written as raw text the JSON types
    // here cannot hold, such as 18446744073709551616, one past the largest unsigned 64-bit value.
    payload.insert(1, QByteArray("\"schema\":") + text + ',');
    return payload;
  };
  auto without = [](const char* key) {
    Json json = payloadJson("2025-03-01T08:00:00Z");
    json.erase(key);
    return dump(json);
  };
  struct Case {
    const char* name;
    QByteArray payload;
    std::optional<ManifestRejection> expected;
  };
  // Schema may be absent, null or the integer 1. Integers above 1, even past 64 bits, mean
  // newerSchema. 0, a value below -2^63, text and numbers written with a fraction or exponent are
  // badPayload. published_at needs an upper-case Z and no offset, and fractional seconds are
  // accepted.
  const std::vector<Case> cases = {
      {"no schema", goodPayload, std::nullopt},
      {"schema null", with("schema", nullptr), std::nullopt},
      {"schema 1", with("schema", 1), std::nullopt},
      {"schema 1.0", with("schema", 1.0), ManifestRejection::badPayload},
      {"schema 0", with("schema", 0), ManifestRejection::badPayload},
      {"schema text", with("schema", "1"), ManifestRejection::badPayload},
      {"schema 2", with("schema", 2), ManifestRejection::newerSchema},
      {"schema beyond 64 bits", withSchemaText("1000000000000000000000000000000"),
       ManifestRejection::newerSchema},
      {"schema 2^64", withSchemaText("18446744073709551616"), ManifestRejection::newerSchema},
      {"schema below -2^63", withSchemaText("-1000000000000000000000000000000"),
       ManifestRejection::badPayload},
      {"schema 1e30", withSchemaText("1e30"), ManifestRejection::badPayload},
      {"schema 2.0", withSchemaText("2.0"), ManifestRejection::badPayload},
      {"bytes after a NUL", goodPayload + QByteArray("\0]", 2), ManifestRejection::badPayload},
      {"time with offset", with("published_at", "2025-03-01T08:00:00+00:00"), ManifestRejection::badPayload},
      {"time with lower-case z", with("published_at", "2025-03-01T08:00:00z"), ManifestRejection::badPayload},
      {"time with fraction", with("published_at", "2025-03-01T08:00:00.250Z"), std::nullopt},
      {"time missing", without("published_at"), ManifestRejection::badPayload},
      {"platforms missing", without("platforms"), ManifestRejection::badPayload},
      {"platforms a list", with("platforms", Json::array()), ManifestRejection::badPayload},
      {"not an object", QByteArray("[]"), ManifestRejection::badPayload},
      {"not JSON", QByteArray("{"), ManifestRejection::badPayload},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payloadRejection(c.payload), c.expected) << c.name;
  }
}

TEST(UpdateManifestPayload, FaultyEntriesAreSkippedAndTheRestStands) {
  struct Case {
    const char* name;
    Json release;
    bool kept;
  };
  // Each case lays its fields over the default macos entry. A refused field drops only macos and
  // lists it in skipped. Limits: rollout 0 to 100, min_build not negative, size 1 to
  // 1,073,741,824, build a positive integer not written as 1.0, sha256 of exactly 64 characters,
  // version of at most 32 characters with no blank or trailing line break, every URL https without
  // a fragment.
  const std::vector<Case> cases = {
      {"defaults", Json::object(), true},
      {"second url http", {{"urls", {"https://a.test/x.zip", "http://b.test/x.zip"}}}, false},
      {"url with fragment", {{"urls", {"https://a.test/x.zip#frag"}}}, false},
      {"no urls", {{"urls", Json::array()}}, false},
      {"rollout 101", {{"rollout", 101}}, false},
      {"rollout 0", {{"rollout", 0}}, true},
      {"min_build -1", {{"min_build", -1}}, false},
      {"size 0", {{"size", 0}}, false},
      {"size at the limit", {{"size", 1073741824}}, true},
      {"size above the limit", {{"size", 1073741825}}, false},
      {"build 1.0", {{"build", 1.0}}, false},
      {"build 0", {{"build", 0}}, false},
      {"sha256 short", {{"sha256", std::string(63, 'a')}}, false},
      {"version with blank", {{"version", "1.2 beta"}}, false},
      {"version of 33 characters", {{"version", std::string(33, '1')}}, false},
      {"version of 32 characters", {{"version", std::string(32, '1')}}, true},
      {"version ending in a line break", {{"version", "1.2.3\n"}}, false},
      {"sha256 ending in a line break", {{"sha256", std::string(64, 'a') + "\n"}}, false},
      {"url of 2,049 characters with blanks",
       {{"urls", {"  https://a.test/" + std::string(2049 - 19, 'p') + "  "}}},
       false},
      {"url of 2,048 characters", {{"urls", {"https://a.test/" + std::string(2048 - 15, 'p')}}}, true},
  };
  // The blank-padded URL is 2 + 15 + 2,030 + 2 = 2,049 characters and is refused; the kept one is
  // 15 + 2,033 = 2,048.
  for (const Case& c : cases) {
    Json payload = update_test::payloadJson("2025-03-01T08:00:00Z", c.release);
    // A valid copy of the default macos entry under the key other, which must survive every case.
    payload["platforms"]["other"] = update_test::payloadJson("2025-03-01T08:00:00Z")["platforms"]["macos"];
    const UpdateManifest manifest = UpdateManifest::parsePayload(dump(payload));
    EXPECT_EQ(manifest.release(QStringLiteral("macos")) != nullptr, c.kept) << c.name;
    EXPECT_EQ(manifest.skipped, c.kept ? QStringList{} : QStringList{QStringLiteral("macos")}) << c.name;
    EXPECT_NE(manifest.release(QStringLiteral("other")), nullptr) << c.name;
  }
}

TEST(UpdateManifestPayload, AnIntegerBeyond64BitsIsOutOfRangeForAnEntry) {
  QByteArray payload = dump(update_test::payloadJson("2025-03-01T08:00:00Z"));
  // Guards that the dump really holds this text, so the replace below changes something.
  ASSERT_TRUE(payload.contains("\"build\":7"));
  // A build past 64 bits only skips this entry, whereas a schema that large turns the whole
  // payload into newerSchema.
  payload.replace("\"build\":7", "\"build\":100000000000000000000000");
  const UpdateManifest manifest = UpdateManifest::parsePayload(payload);
  EXPECT_EQ(manifest.release(QStringLiteral("macos")), nullptr);
  EXPECT_EQ(manifest.skipped, QStringList{QStringLiteral("macos")});
}

TEST(UpdateManifestPayload, ReadsDefaultsNotesIosAndFurtherUrls) {
  // min_build null reads as 0, the upper-case sha256 is stored lower-case, and notes are trimmed,
  // with blank or non-text notes dropped.
  Json payload = update_test::payloadJson(
      "2025-03-01T08:00:00Z",
      {{"min_build", nullptr},
       {"sha256", std::string(64, 'A')},
       {"notes", {{"en", "  Faster  "}, {"de", "   "}, {"fr", 3}, {"zh-Hans", "更快"}}}});
  // The http store URL makes the ios entry skipped, so ios stays empty.
  payload["platforms"]["ios"] = {{"version", "1.0"}, {"build", 3}, {"store_url", "http://apps.test/x"}};
  // Only https strings survive from manifest_urls, in their order; the http entry and the number
  // are dropped.
  payload["manifest_urls"] = {"https://m1.test/d/movaro-update", "http://m2.test/x", 5, "https://m3.test/y"};
  const UpdateManifest manifest = UpdateManifest::parsePayload(dump(payload));
  const UpdateRelease* release = manifest.release(QStringLiteral("macos"));
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->sha256, QString(64, u'a'));
  EXPECT_EQ(release->minBuild, 0);
  EXPECT_EQ(release->notes, (UpdateNotes{{QStringLiteral("en"), QStringLiteral("Faster")},
                                         {QStringLiteral("zh-Hans"), QStringLiteral("更快")}}));
  EXPECT_FALSE(manifest.ios.has_value());
  EXPECT_EQ(manifest.skipped, QStringList{QStringLiteral("ios")});
  EXPECT_EQ(manifest.manifestUrls, (QList<QUrl>{QUrl(QStringLiteral("https://m1.test/d/movaro-update")),
                                                QUrl(QStringLiteral("https://m3.test/y"))}));

  // An empty platforms object is valid and skips nothing.
  payload["platforms"] = Json::object();
  const UpdateManifest empty = UpdateManifest::parsePayload(dump(payload));
  EXPECT_TRUE(empty.platforms.isEmpty());
  EXPECT_TRUE(empty.skipped.isEmpty());
}

TEST(UpdateManifestPayload, WrittenFormParsesBackToTheSameManifest) {
  Json payload = update_test::payloadJson("2025-03-01T08:00:00.750Z", {{"notes", {{"en", "Notes"}}}, {"min_build", 3}});
  payload["platforms"]["ios"] = {{"version", "1.0"}, {"build", 3}, {"store_url", "https://apps.test/x"}};
  payload["manifest_urls"] = {"https://m1.test/d/movaro-update"};
  const UpdateManifest manifest = UpdateManifest::parsePayload(dump(payload));
  const Json written = manifest.toJson();
  // toJson writes schema as the first key and writes rollout as 100 for this entry.
  EXPECT_EQ(written.begin().key(), "schema");
  EXPECT_EQ(written["platforms"]["macos"]["rollout"], 100);
  UpdateManifest expected = manifest;
  // Writing drops the .750 fraction, so the reparsed manifest matches only with publishedAt cut to
  // whole seconds.
  expected.publishedAt = *Instant::fromIsoString(u"2025-03-01T08:00:00Z");
  EXPECT_EQ(UpdateManifest::parsePayload(dump(written)), expected);
}

TEST(UpdateManifestPayload, FormatsPublicationTimes) {
  const auto time = Instant::fromDateTime(QDateTime(QDate(2025, 3, 1), QTime(8, 0, 0, 750), Qt::UTC));
  EXPECT_EQ(UpdateManifest::formatPublishedAt(*time), QStringLiteral("2025-03-01T08:00:00Z"));
  const auto old = Instant::fromDateTime(QDateTime(QDate(987, 6, 5), QTime(4, 3, 2), Qt::UTC));
  // Milliseconds are dropped and the year is padded to four digits, so 987 prints as 0987.
  EXPECT_EQ(UpdateManifest::formatPublishedAt(*old), QStringLiteral("0987-06-05T04:03:02Z"));
}

// The publisher may sign with any Ed25519 implementation: OpenSSL's command line here.
TEST(UpdateManifestTool, OpensAnEnvelopeSignedWithOpensslsCommandLine) {
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("key.pem"));
  const QString payloadFile = dir.filePath(QStringLiteral("payload.json"));
  // Waits up to 30 s and returns the exit code, or -1 when the process did not exit normally.
  auto run = [](const QString& program, const QStringList& arguments, QByteArray* out = nullptr) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    if (out) *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  };
  ASSERT_EQ(run(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                             QStringLiteral("ed25519"), QStringLiteral("-out"), key}),
            0);
  QByteArray der;
  ASSERT_EQ(run(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                             QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")},
                &der),
            0);
  // An Ed25519 public key in DER ends with the 32 raw key bytes, whose base64 is the key-table
  // form.
  const QString publicKey = QString::fromLatin1(der.right(32).toBase64());

  const QByteArray payload = update_test::dump(update_test::payloadJson("2025-03-01T08:00:00Z"));
  // Returns only the raw signature that openssl makes over the file's bytes with -rawin.
  auto envelopeFor = [&](const QByteArray& bytes) {
    QFile file(payloadFile);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    file.close();
    QByteArray signature;
    run(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), key,
                                    QStringLiteral("-rawin"), QStringLiteral("-in"), payloadFile},
        &signature);
    return signature;
  };
  const QByteArray signature = envelopeFor(payload);
  // An Ed25519 signature is 64 bytes.
  ASSERT_EQ(signature.size(), 64);

  // Always pairs the given payload with the signature of the original payload, so only an
  // unchanged payload should open.
  auto open = [&](const QByteArray& signedPayload) {
    const QString envelopeFile = dir.filePath(QStringLiteral("envelope.json"));
    QFile file(envelopeFile);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(update_test::dump({{"payload", signedPayload.toBase64().toStdString()},
                                  {"sig", signature.toBase64().toStdString()},
                                  {"kid", "movaro-update-1"}}));
    file.close();
    QByteArray out;
    // On success the tool's open command prints the payload JSON and exits 0; on refusal it prints
    // the reason's name and exits 1.
    const int code = run(QStringLiteral(MOVARO_UPDATE_TOOL), {QStringLiteral("open"), envelopeFile, publicKey}, &out);
    return std::make_pair(code, out);
  };
  const auto [accepted, printed] = open(payload);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(nlohmann::json::parse(printed.toStdString())["platforms"]["macos"]["build"], 7);

  QByteArray changed = payload;
  changed[20] = static_cast<char>(changed[20] ^ 0x01);
  const auto [refused, name] = open(changed);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(name.trimmed(), QByteArray("badSignature"));
}

TEST(UpdateManifestTool, KeygenWritesAPrivateKeyOnlyTheOwnerReadsAndSignsWhatOpenAccepts) {
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("publisher.pem"));
  QProcess keygen;
  keygen.start(QStringLiteral(MOVARO_UPDATE_TOOL), {QStringLiteral("keygen"), key});
  ASSERT_TRUE(keygen.waitForFinished(30000));
  ASSERT_EQ(keygen.exitCode(), 0);
  const QString publicKey = QString::fromLatin1(keygen.readAllStandardOutput().trimmed());
  // 44 base64 characters encode 32 bytes with one padding character.
  EXPECT_EQ(publicKey.size(), 44);
  // The private key file must have no group or other read or write bit set.
  EXPECT_EQ(QFile(key).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());

  const QString payloadFile = dir.filePath(QStringLiteral("payload.json"));
  QFile file(payloadFile);
  file.open(QIODevice::WriteOnly);
  file.write(update_test::dump(update_test::payloadJson("2025-03-01T08:00:00Z")));
  file.close();
  QProcess sign;
  sign.start(QStringLiteral(MOVARO_UPDATE_TOOL), {QStringLiteral("sign"), payloadFile, key, QStringLiteral("movaro-update-1")});
  ASSERT_TRUE(sign.waitForFinished(30000));
  const QByteArray envelope = sign.readAllStandardOutput().trimmed();
  // The printed envelope opens with the public key that keygen printed, under the key id given to
  // sign.
  const UpdateManifest manifest =
      SignedManifest::open(envelope, {{QStringLiteral("movaro-update-1"), publicKey}});
  EXPECT_EQ(manifest.platforms.size(), 1);
}

}  // namespace
}  // namespace movaro
