/*
 * Checks that randomId() gives upper-case version-4 UUID text with the variant digit 8, 9, A or B,
 * and that 200 calls give 200 distinct values.
 */
#include "core/storage/random_id.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <gtest/gtest.h>

namespace movaro {
namespace {

TEST(RandomId, IsUpperCaseVersionFourUuid) {
  static const QRegularExpression shape(
      QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = randomId();
    EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200);
}

}  // namespace
}  // namespace movaro
