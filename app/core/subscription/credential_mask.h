#pragma once

class QString;

namespace movaro {

// Replaces what could be a secret in an engine text with "〈已隐去〉": the user part of links,
// Base64 link bodies, UUIDs, and the values of password, key and token parameters.
QString maskCredentials(const QString& text);

}  // namespace movaro
