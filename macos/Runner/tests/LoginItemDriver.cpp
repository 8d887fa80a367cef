// Prints the launch agent that the login item writes for the bundle at BUNDLE, for
// sandbox_test.sh to run its command as the system would.
#include <cstdio>

#include <QString>

#include "LoginItem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: movaro_login_item_driver BUNDLE\n");
    return 2;
  }
  const QByteArray plist = movaro::runner::LoginItem::plistContents(QString::fromLocal8Bit(argv[1]));
  if (plist.isEmpty()) return 1;
  std::fwrite(plist.constData(), 1, static_cast<size_t>(plist.size()), stdout);
  return 0;
}
