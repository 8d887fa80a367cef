// The fuzz targets' seeds and every crash input found so far, replayed in the normal suite.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "ProbeFuzzTargets.h"

namespace {

// Feeds each file under seeds/<kind> and crashes/<kind> of the fuzz folder to the given entry
// point, which must return 0 for every input; a missing folder lists no files.
void replay(const QString& kind, int (*one)(const std::uint8_t*, std::size_t)) {
  int inputs = 0;
  for (const char* folder : {"seeds", "crashes"}) {
    const QDir dir(QStringLiteral(MOVARO_PROBE_FUZZ_DIR "/%1/%2").arg(QLatin1String(folder), kind));
    for (const auto& name : dir.entryList(QDir::Files)) {
      QFile file(dir.filePath(name));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
      const QByteArray data = file.readAll();
      SCOPED_TRACE(name.toStdString());
      EXPECT_EQ(
          one(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())),
          0);
      ++inputs;
    }
  }
  // Fails when both folders were empty or missing, so a wrong folder path cannot pass silently.
  EXPECT_GT(inputs, 0) << "no seeds found for " << kind.toStdString();
}

}  // namespace

TEST(ProbeFuzzSeeds, DnsReplies) {
  replay(QStringLiteral("dns"), movaro::runner::fuzz::dnsReplyOne);
}

TEST(ProbeFuzzSeeds, HttpReplies) {
  replay(QStringLiteral("http"), movaro::runner::fuzz::httpReplyOne);
}
