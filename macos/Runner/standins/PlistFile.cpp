/*
 * Reads a whole file and parses it with plist_from_memory, which takes XML and binary alike,
 * returning the root only when it is a dictionary.
 */
#include "PlistFile.h"

#include <cstdint>

#include <QFile>

namespace movaro::runner {

PlistHolder readPlistDictionary(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return {};
  plist_t root = nullptr;
  plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
  // The holder owns the root before the type check, so a non-dictionary root is freed on return.
  PlistHolder holder(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return {};
  return holder;
}

}  // namespace movaro::runner
