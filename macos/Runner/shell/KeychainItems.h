#pragma once

#include <optional>
#include <string_view>

#include <QByteArray>
#include <QString>

#include "Keychain.h"
#include "bundle_id.h"

namespace movaro::runner {

// App's named keys, one generic-password item each under a fixed service, the account being the
// key's name. No state of its own.
namespace KeychainItems {

inline constexpr char kService[] = MOVARO_BUNDLE_ID ".keys";
QString label();
QString description();

struct KeyError {
  QString code;  // "secure_store_busy", "unreadable" or "keychain_error"
  QString message;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

struct ReadResult {
  std::optional<QByteArray> data;  // none: no item
  std::optional<KeyError> error;
  friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

// 1 to 64 of A-Z a-z 0-9 . _ - and nothing else, not even a final line break.
bool validName(std::string_view name);

// "<status>：<the system's text, or 未知错误>"
QString statusText(int status, const std::optional<QString>& systemMessage);

ReadResult readOutcome(int status, const CopiedData& item, const std::optional<QString>& systemMessage);
std::optional<KeyError> writeOutcome(int status, const std::optional<QString>& systemMessage);
std::optional<KeyError> deleteOutcome(int status, const std::optional<QString>& systemMessage);

ReadResult read(Keychain& keychain, const QString& name);
// Replaces the data of an existing item (label and description stay); adds one otherwise.
std::optional<KeyError> write(Keychain& keychain, const QString& name, const QByteArray& data);
// No item is no failure.
std::optional<KeyError> remove(Keychain& keychain, const QString& name);

}  // namespace KeychainItems

}  // namespace movaro::runner
