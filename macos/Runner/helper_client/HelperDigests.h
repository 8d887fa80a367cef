#pragma once

#include <map>

#include <QString>

namespace movaro::runner {

// The SHA-256 (lower-case hex) of each file of the packaged helper directory, fixed at build time.
std::map<QString, QString> packagedHelperDigests();

}  // namespace movaro::runner
