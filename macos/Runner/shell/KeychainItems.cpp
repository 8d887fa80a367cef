/*
 * Turns each keychain call's status into either data or a KeyError with a code and a Chinese
 * message. write tries an update first and adds the item, with label and description, only when
 * the update reports itemNotFound. read and remove do not treat a missing item as an error.
 */
#include "KeychainItems.h"

namespace movaro::runner::KeychainItems {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

KeyError failure(const char* code, const char* what, int status, const std::optional<QString>& systemMessage) {
  // The message is `what` followed by the status text in full-width parentheses, e.g.
  // failure("keychain_error", "钥匙串写入失败", 5, none) gives 钥匙串写入失败（5：未知错误）.
  return {u8(code), u8(what) + u8("（") + statusText(status, systemMessage) + u8("）")};
}

}  // namespace

QString label() { return u8("Movaro 沐岚 数据密钥"); }
QString description() { return u8("Movaro 沐岚 用它加密本机保存的订阅与规则"); }

bool validName(std::string_view name) {
  // Checked byte by byte rather than with an anchored pattern: "$" in the usual engines also
  // matches before a final line break.
  if (name.empty() || name.size() > 64) return false;
  // Plain char comparisons reject every byte outside ASCII, since such bytes fall in none of the
  // ranges.
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

QString statusText(int status, const std::optional<QString>& systemMessage) {
  return QString::number(status) + u8("：") + systemMessage.value_or(u8("未知错误"));
}

ReadResult readOutcome(int status, const CopiedData& item, const std::optional<QString>& systemMessage) {
  switch (status) {
    case KeychainStatus::success:
      // A success with no bytes, or an item that is not data, counts as unreadable rather than
      // missing.
      if (item.kind == CopiedData::Kind::data && !item.bytes.isEmpty()) return {item.bytes, std::nullopt};
      return {std::nullopt, KeyError{u8("unreadable"), u8("钥匙串条目是空的")}};
    case KeychainStatus::itemNotFound:
      // For a missing item both fields stay empty, which callers tell apart from an error.
      return {};
    case KeychainStatus::interactionNotAllowed:
      return {std::nullopt, KeyError{u8("secure_store_busy"), u8("钥匙串这会儿不让读（") +
                                                               statusText(status, systemMessage) +
                                                               u8("），解锁后会恢复")}};
    default:
      return {std::nullopt, failure("unreadable", "钥匙串读取失败", status, systemMessage)};
  }
}

std::optional<KeyError> writeOutcome(int status, const std::optional<QString>& systemMessage) {
  if (status == KeychainStatus::success) return std::nullopt;
  return failure("keychain_error", "钥匙串写入失败", status, systemMessage);
}

std::optional<KeyError> deleteOutcome(int status, const std::optional<QString>& systemMessage) {
  // Removing an item that is not there succeeds, so remove can be repeated.
  if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound) return std::nullopt;
  return failure("keychain_error", "钥匙串删除失败", status, systemMessage);
}

ReadResult read(Keychain& keychain, const QString& name) {
  const KeychainCopy copy = keychain.copyData(u8(kService), name);
  return readOutcome(copy.status, copy.item, keychain.message(copy.status));
}

std::optional<KeyError> write(Keychain& keychain, const QString& name, const QByteArray& data) {
  int status = keychain.updateData(u8(kService), name, data);
  // Only itemNotFound falls back to add; any other update failure is reported as it is.
  if (status == KeychainStatus::itemNotFound) {
    status = keychain.add(NewKeychainItem{u8(kService), name, data, label(), description()});
  }
  return writeOutcome(status, keychain.message(status));
}

std::optional<KeyError> remove(Keychain& keychain, const QString& name) {
  const int status = keychain.remove(u8(kService), name);
  return deleteOutcome(status, keychain.message(status));
}

}  // namespace movaro::runner::KeychainItems
