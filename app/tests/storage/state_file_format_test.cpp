/*
 * Pins the encrypted state file layout. buildHeader writes the magic, the version, a name length
 * byte and the key name, and encrypt appends a 12-byte nonce, the ciphertext and a 16-byte tag.
 * parseHeader reads the header back, and decrypt, given the header length, opens the rest or
 * fails.
 */
#include "core/storage/state_file_format.h"

#include <gtest/gtest.h>

namespace movaro::state_file {
namespace {

const QByteArray kKey(32, '\x07');

QByteArray sampleFile(const QByteArray& plaintext = "{\"schemaVersion\":1}") {
  return encrypt(buildHeader("state-key-v1"), kKey, QByteArray(12, '\x01'), plaintext);
}

TEST(StateFileFormat, LayoutMatchesTheFileFormat) {
  const QByteArray plain = "{\"a\":1}";
  const QByteArray file = sampleFile(plain);
  // With the 12-byte name "state-key-v1" and a 7-byte plaintext, the file is 4 + 1 + 1 + 12 header
  // bytes (the header length of 18 checked below), 12 nonce bytes, 7 ciphertext bytes and a
  // 16-byte tag, 53 in all.
  ASSERT_EQ(file.size(), 4 + 1 + 1 + 12 + 12 + plain.size() + 16);
  EXPECT_EQ(file.left(4), QByteArray("MVST"));
  EXPECT_EQ(file[4], 1);
  EXPECT_EQ(file[5], 12);
  EXPECT_EQ(file.mid(6, 12), QByteArray("state-key-v1"));
  EXPECT_EQ(file.mid(18, 12), QByteArray(12, '\x01'));
  const auto header = parseHeader(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 1);
  EXPECT_EQ(header->keyName, QByteArray("state-key-v1"));
  EXPECT_EQ(header->length, 18);
  EXPECT_EQ(decrypt(file, header->length, kKey), plain);
}

TEST(StateFileFormat, EmptyPlaintextRoundTrips) {
  const QByteArray file = sampleFile(QByteArray());
  EXPECT_EQ(decrypt(file, 18, kKey), QByteArray());
}

TEST(StateFileFormat, AnyFlippedByteOrWrongKeyFailsAuthentication) {
  const QByteArray file = sampleFile();
  // Header bytes are authenticated too: flipping the version byte must not pass.
  for (qsizetype at : {qsizetype(4), qsizetype(10), qsizetype(20), qsizetype(31), file.size() - 1}) {
    QByteArray damaged = file;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(decrypt(damaged, 18, kKey)) << "byte " << at;
  }
  EXPECT_FALSE(decrypt(file, 18, QByteArray(32, '\x08')));
}

TEST(StateFileFormat, RefusesBadHeaders) {
  const QByteArray good = sampleFile();
  struct Case {
    const char* name;
    QByteArray file;
  };
  QByteArray zeroName = good;
  zeroName[5] = 0;
  QByteArray badUtf8 = good;
  badUtf8[6] = static_cast<char>(0xFF);
  // A name that stops inside a multi-byte sequence: a decoder that waits for more input sees no error.
  const QByteArray cutName = encrypt(buildHeader("state-\xE4\xB8"), kKey, QByteArray(12, '\x01'), "{}");
  const QByteArray cutFourByteName = encrypt(buildHeader("k\xF0\x9F\x98"), kKey, QByteArray(12, '\x01'), "{}");
  QByteArray wrongMagic = good;
  wrongMagic[0] = 'X';
  const Case cases[] = {
      {"too short for the fixed header", QByteArray("MVST\x01")},
      {"wrong magic", wrongMagic},
      {"zero-length key name", zeroName},
      {"key name not UTF-8", badUtf8},
      {"key name ending in a cut-off sequence", cutName},
      {"key name ending in a cut-off four-byte sequence", cutFourByteName},
      {"shorter than N+34", good.left(12 + 34 - 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseHeader(c.file)) << c.name;
  // N is the 12-byte name and 34 is 6 fixed bytes plus 12 nonce and 16 tag bytes, so 45 bytes are
  // refused and 46 bytes, a file with empty ciphertext, are accepted.
  EXPECT_TRUE(parseHeader(good.left(12 + 34)));
}

TEST(StateFileFormat, NewerVersionIsReportedNotRefused) {
  QByteArray file = sampleFile();
  file[4] = 2;
  const auto header = parseHeader(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 2);
}

TEST(StateFileFormat, HeaderRefusesOverlongName) {
  EXPECT_NO_THROW(buildHeader(QByteArray(255, 'k')));
  // The name length is stored in one byte, so 255 is the longest name; an empty name is refused as
  // well.
  EXPECT_THROW(buildHeader(QByteArray(256, 'k')), std::invalid_argument);
  EXPECT_THROW(buildHeader(QByteArray()), std::invalid_argument);
}

}  // namespace
}  // namespace movaro::state_file
