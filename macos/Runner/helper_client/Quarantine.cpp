/*
 * Tests and removes the quarantine extended attribute. The size-only getxattr query succeeds for
 * any value length, including zero.
 */
#include "Quarantine.h"

#include <sys/xattr.h>

#include <QFile>

namespace movaro::runner::Quarantine {

bool present(const QString& path) { return ::getxattr(QFile::encodeName(path).constData(), attribute, nullptr, 0) >= 0; }

bool remove(const QString& path) { return ::lremovexattr(QFile::encodeName(path).constData(), attribute) == 0; }

}  // namespace movaro::runner::Quarantine
