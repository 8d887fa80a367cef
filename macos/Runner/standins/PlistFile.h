#pragma once

#include <memory>

#include <QString>
#include <plist/plist.h>

namespace movaro::runner {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHolder = std::unique_ptr<void, PlistFree>;

// The dictionary at the root of a property list file, XML or binary; empty when the file is
// missing or empty, does not parse, or holds something else at its root.
PlistHolder readPlistDictionary(const QString& path);

}  // namespace movaro::runner
