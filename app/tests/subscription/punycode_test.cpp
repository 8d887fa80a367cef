/*
 * Checks the Punycode encoder against the RFC 3492 samples plus one astral code point, and checks
 * hostToAscii on whole host names. hostToAscii splits labels at ASCII and full-width or
 * ideographic dots and joins them with ".", and it returns non-ASCII labels as "xn--" plus their
 * encoding. Further tests check that labels longer than kMaxLabelLength come back as written and
 * that a very long label of high code points still encodes.
 */
#include "core/subscription/punycode.h"

#include <gtest/gtest.h>

#include "test_printers.h"

#include <QList>

namespace movaro {
namespace {

// Appends each code point through fromUcs4, so a point above 0xFFFF becomes a surrogate pair; for
// example, 0x1F600 gives two UTF-16 units.
QString fromCodePoints(std::initializer_list<char32_t> points) {
  QString text;
  for (char32_t c : points) text += QString::fromUcs4(&c, 1);
  return text;
}

// encoded holds bare Punycode without the "xn--" prefix, which hostToAscii adds; name labels the
// failing sample.
struct Sample {
  const char* name;
  QString input;
  const char* encoded;
};

// The sample strings of RFC 3492, section 7.1. The encoder writes no mixed-case
// annotation, so the comparison ignores case.
TEST(PunycodeTest, EncodesTheRfcSamples) {
  // Basic code points are copied first and followed by "-" when there are any, so the input 0x33,
  // 0x5E74, 0x42, … keeps its 3 and B ahead of the "-". For the same reason, the all-ASCII input
  // "-> $1.00 <-" encodes to itself plus one "-".
  const Sample samples[] = {
      {"arabic",
       fromCodePoints({0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648,
                       0x0634, 0x0639, 0x0631, 0x0628, 0x064A, 0x061F}),
       "egbpdaj6bu4bxfgehfvwxn"},
      {"chinese simplified",
       fromCodePoints({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}),
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"chinese traditional",
       fromCodePoints({0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}),
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"czech",
       fromCodePoints({0x0050, 0x0072, 0x006F, 0x010D, 0x0070, 0x0072, 0x006F, 0x0073, 0x0074, 0x011B, 0x006E,
                       0x0065, 0x006D, 0x006C, 0x0075, 0x0076, 0x00ED, 0x010D, 0x0065, 0x0073, 0x006B, 0x0079}),
       "Proprostnemluvesky-uyb24dma41a"},
      {"hebrew",
       fromCodePoints({0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0,
                       0x05DE, 0x05D3, 0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA}),
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"hindi",
       fromCodePoints({0x092F, 0x0939, 0x0932, 0x094B, 0x0917, 0x0939, 0x093F, 0x0928, 0x094D, 0x0926,
                       0x0940, 0x0915, 0x094D, 0x092F, 0x094B, 0x0902, 0x0928, 0x0939, 0x0940, 0x0902,
                       0x092C, 0x094B, 0x0932, 0x0938, 0x0915, 0x0924, 0x0947, 0x0939, 0x0948, 0x0902}),
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"japanese",
       fromCodePoints({0x306A, 0x305C, 0x307F, 0x3093, 0x306A, 0x65E5, 0x672C, 0x8A9E, 0x3092, 0x8A71, 0x3057,
                       0x3066, 0x304F, 0x308C, 0x306A, 0x3044, 0x306E, 0x304B}),
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"korean",
       fromCodePoints({0xC138, 0xACC4, 0xC758, 0xBAA8, 0xB4E0, 0xC0AC, 0xB78C, 0xB4E4, 0xC774, 0xD55C, 0xAD6D,
                       0xC5B4, 0xB97C, 0xC774, 0xD574, 0xD55C, 0xB2E4, 0xBA74, 0xC5BC, 0xB9C8, 0xB098, 0xC88B,
                       0xC744, 0xAE4C}),
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {"russian",
       fromCodePoints({0x043F, 0x043E, 0x0447, 0x0435, 0x043C, 0x0443, 0x0436, 0x0435, 0x043E, 0x043D,
                       0x0438, 0x043D, 0x0435, 0x0433, 0x043E, 0x0432, 0x043E, 0x0440, 0x044F, 0x0442,
                       0x043F, 0x043E, 0x0440, 0x0443, 0x0441, 0x0441, 0x043A, 0x0438}),
       "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
      {"spanish",
       fromCodePoints({0x0050, 0x006F, 0x0072, 0x0071, 0x0075, 0x00E9, 0x006E, 0x006F, 0x0070, 0x0075,
                       0x0065, 0x0064, 0x0065, 0x006E, 0x0073, 0x0069, 0x006D, 0x0070, 0x006C, 0x0065,
                       0x006D, 0x0065, 0x006E, 0x0074, 0x0065, 0x0068, 0x0061, 0x0062, 0x006C, 0x0061,
                       0x0072, 0x0065, 0x006E, 0x0045, 0x0073, 0x0070, 0x0061, 0x00F1, 0x006F, 0x006C}),
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"vietnamese",
       fromCodePoints({0x0054, 0x1EA1, 0x0069, 0x0073, 0x0061, 0x006F, 0x0068, 0x1ECD, 0x006B, 0x0068,
                       0x00F4, 0x006E, 0x0067, 0x0074, 0x0068, 0x1EC3, 0x0063, 0x0068, 0x1EC9, 0x006E,
                       0x00F3, 0x0069, 0x0074, 0x0069, 0x1EBF, 0x006E, 0x0067, 0x0056, 0x0069, 0x1EC7, 0x0074}),
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {"3nen b gumi",
       fromCodePoints({0x0033, 0x5E74, 0x0042, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}), "3B-ww4c5e180e575a65lsy2b"},
      {"super monkeys",
       fromCodePoints({0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075, 0x002D, 0x0077, 0x0069, 0x0074, 0x0068, 0x002D,
                       0x0053, 0x0055, 0x0050, 0x0045, 0x0052, 0x002D, 0x004D, 0x004F, 0x004E, 0x004B, 0x0045,
                       0x0059, 0x0053}),
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"another way",
       fromCodePoints({0x0048, 0x0065, 0x006C, 0x006C, 0x006F, 0x002D, 0x0041, 0x006E, 0x006F, 0x0074, 0x0068,
                       0x0065, 0x0072, 0x002D, 0x0057, 0x0061, 0x0079, 0x002D, 0x305D, 0x308C, 0x305E, 0x308C,
                       0x306E, 0x5834, 0x6240}),
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {"hitotsu yane", fromCodePoints({0x3072, 0x3068, 0x3064, 0x5C4B, 0x6839, 0x306E, 0x4E0B, 0x0032}),
       "2-u9tlzr9756bt3uc0v"},
      {"maji de koi",
       fromCodePoints({0x004D, 0x0061, 0x006A, 0x0069, 0x3067, 0x004B, 0x006F, 0x0069, 0x3059, 0x308B, 0x0035,
                       0x79D2, 0x524D}),
       "MajiKoi5-783gue6qz075azm5e"},
      {"pafii de runba", fromCodePoints({0x30D1, 0x30D5, 0x30A3, 0x30FC, 0x0064, 0x0065, 0x30EB, 0x30F3, 0x30D0}),
       "de-jg4avhby1noc0d"},
      {"sono supiido de", fromCodePoints({0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}),
       "d9juau41awczczp"},
      {"ascii only",
       fromCodePoints({0x002D, 0x003E, 0x0020, 0x0024, 0x0031, 0x002E, 0x0030, 0x0030, 0x0020, 0x003C, 0x002D}),
       "-> $1.00 <--"},
      {"astral plane", fromCodePoints({0x1F600}), "e28h"},
  };
  // The last sample, a single code point above 0xFFFF, checks that its surrogate pair is encoded
  // as one code point.
  for (const Sample& s : samples) {
    EXPECT_EQ(Punycode::encode(s.input).toLower(), QString::fromLatin1(s.encoded).toLower()) << s.name;
  }
}

TEST(PunycodeTest, HostToAscii) {
  // The ideographic full stop, the full-width full stop and the half-width ideographic full stop
  // all split labels like "."; the output always uses ".", and an empty label between two dots
  // stays empty.
  const struct {
    QString host;
    QString ascii;
  } cases[] = {
      {QStringLiteral("Example.COM"), QStringLiteral("Example.COM")},  // ASCII stays as written
      {QStringLiteral("例子.测试"), QStringLiteral("xn--fsqu00a.xn--0zwm56d")},
      {QStringLiteral("例子。测试"), QStringLiteral("xn--fsqu00a.xn--0zwm56d")},
      {QStringLiteral("例子．测试｡中国"), QStringLiteral("xn--fsqu00a.xn--0zwm56d.xn--fiqs8s")},
      {QStringLiteral("sub.Bücher.de"), QStringLiteral("sub.xn--bcher-kva.de")},
      {QStringLiteral("BÜCHER.example"), QStringLiteral("xn--bcher-kva.example")},  // lower-cased before encoding
      {QStringLiteral("münchen..de"), QStringLiteral("xn--mnchen-3ya..de")},
  };
  for (const auto& c : cases) EXPECT_EQ(Punycode::hostToAscii(c.host), c.ascii) << c.host.toStdString();
}

TEST(PunycodeTest, HostToAsciiLeavesLabelsTooLongForAHostName) {
  QString distinct;
  // Counts up from 0x4E00 until there are 20000 UTF-16 units; every code point here is below
  // 0x10000, so the label holds 20000 different characters.
  for (char32_t c = 0x4E00; distinct.size() < 20000; ++c) distinct += QString::fromUcs4(&c, 1);
  // A label of exactly kMaxLabelLength characters is still encoded, but one character more and the
  // label comes back as written. The same holds for the 20000-character label, alone or between
  // ASCII labels.
  const QString longest(Punycode::kMaxLabelLength, u'例');
  const QString hosts[] = {distinct, u"a."_qs + distinct + u".b"_qs, longest + u'例' + u".example"_qs};
  for (const QString& host : hosts) EXPECT_EQ(Punycode::hostToAscii(host), host) << host.size();
  EXPECT_EQ(Punycode::hostToAscii(longest + u".example"_qs),
            u"xn--"_qs + Punycode::encode(longest) + u".example"_qs);
}

TEST(PunycodeTest, HugeLabelDoesNotCrash) {
  QString label;
  // Each step adds U+10FFFD, which takes two UTF-16 units, and a letter cycling through a to z.
  // The label is therefore 5000 high code points mixed with 5000 letters in 15000 units, and
  // encode must still return text.
  for (int i = 0; i < 5000; ++i) label += QString::fromUcs4(U"\U0010FFFD", 1) + QChar(u'a' + i % 26);
  EXPECT_FALSE(Punycode::encode(label).isEmpty());
}

}  // namespace
}  // namespace movaro
