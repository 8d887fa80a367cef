/*
 * Reads and writes named keychain keys through bridge/secure, checking the name before any call
 * and mapping channel errors onto the store's exceptions. Reads treat the code secure_store_busy
 * and a missing handler as busy, so the caller can retry. Writes treat every channel error as
 * lasting.
 */
#include "platform/macos/mac_secure_key_store.h"

#include <QRegularExpression>

#include "channels/channel_error.h"
#include "platform/macos/mac_failures.h"
#include "platform/platform_errors.h"

namespace movaro {

namespace {

using channels::Value;

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

Value nameArgument(const QString& name) {
  Value map = Value::object();
  map["name"] = name.toStdString();
  return map;
}

Value writeArguments(const QString& name, const QByteArray& value) {
  Value map = nameArgument(name);
  // The secret is sent as a binary value, not as a string.
  map["value"] = Value::binary(std::vector<std::uint8_t>(value.begin(), value.end()));
  return map;
}

QString channelMessage(const channels::ChannelError& error) {
  return QString::fromStdString(error.code()) + u8(": ") + QString::fromStdString(error.message());
}

const char* typeName(const Value& value) {
  return value.type_name();
}

}  // namespace

MacSecureKeyStore::MacSecureKeyStore(channels::BinaryMessenger& messenger)
    : channel_(messenger, "bridge/secure") {}

void MacSecureKeyStore::checkName(const QString& name) {
  // Anchored on the whole text: "$" alone also matches before a final line break.
  static const QRegularExpression validName(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,64}")));
  // "a.b-c_1" passes; an empty name, "a b", "a/b" and a 65-character name all throw.
  if (!validName.match(name).hasMatch()) {
    throw ArgumentError(u8("name"), u8("密钥名只许字母、数字和 ._-，1 到 64 个字符"), name);
  }
}

QCoro::Task<std::optional<QByteArray>> MacSecureKeyStore::read(QString name) {
  checkName(name);
  Value answer;
  try {
    answer = co_await channel_.invokeAsync("readKey", nameArgument(name));
  } catch (const channels::ChannelError& error) {
    if (error.code() == "secure_store_busy") throw SecureKeyStoreBusyException(channelMessage(error));
    throw SecureKeyStoreException(channelMessage(error));
  } catch (const channels::NotImplementedError& error) {
    throw SecureKeyStoreBusyException(u8("bridge/secure 不可用：") + MacFailures::describe(error));
  }
  // A null answer and an empty byte string both mean the key is absent.
  if (answer.is_null()) co_return std::nullopt;
  // Any other answer type is a lasting error that names the type.
  if (!answer.is_binary()) {
    throw SecureKeyStoreException(u8("bridge/secure readKey 的回答不是字节，而是 ") + u8(typeName(answer)));
  }
  const auto& bytes = answer.get_binary();
  if (bytes.empty()) co_return std::nullopt;
  co_return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QCoro::Task<> MacSecureKeyStore::write(QString name, QByteArray value) {
  checkName(name);
  // An empty secret is refused before sending, since an empty read already means absent.
  if (value.isEmpty()) throw ArgumentError(u8("secret"), u8("密钥不能为空"), QString());
  try {
    co_await channel_.invokeAsync("writeKey", writeArguments(name, value));
  } catch (const channels::ChannelError& error) {
    throw SecureKeyStoreException(channelMessage(error));
  } catch (const channels::NotImplementedError& error) {
    throw SecureKeyStoreException(u8("bridge/secure 不可用：") + MacFailures::describe(error));
  }
}

}  // namespace movaro
