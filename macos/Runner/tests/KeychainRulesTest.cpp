/*
 * Checks KeychainItems' rules without a keychain: which item names are valid, and how a status,
 * copied item and system message map to a ReadResult or KeyError for read, write and delete. It
 * then runs write, read and remove against ScriptedKeychain, which records each call as a line of
 * text. Those lines show the order of update and add, and the service, account, label and
 * description passed. The message texts come from keychainStatusMessage, so the expected strings
 * follow that mapping.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KeychainItems.h"

namespace movaro::runner {
namespace {

using KeychainItems::KeyError;
using KeychainItems::ReadResult;

// Builds QStrings from UTF-8 literals, which the Chinese messages need.
QString t(const char* text) { return QString::fromUtf8(text); }

// The system text that the -25308 rows pair with.
const std::optional<QString> kLocked = t("User interaction is not allowed.");

TEST(KeychainRules, NameRuleMatchesTheWholeName) {
  struct Row {
    std::string name;
    bool valid;
  };
  // The whole name must match: one to 64 characters, and these rows accept only ASCII letters,
  // digits, '.', '_' and '-'. A line break at either end fails, as do NUL, '/', a space, ':' and
  // non-ASCII letters.
  const std::vector<Row> rows = {
      {"state-key-v1", true},
      {"state-key-v1-r1735689600000", true},
      {"._-", true},
      {std::string(64, 'Z'), true},
      {std::string(65, 'Z'), false},
      {"", false},
      {"state-key-v1\n", false},
      {"\nstate-key-v1", false},
      {"state-key-v1\r\n", false},
      {std::string("state\0key", 9), false},
      {"a/b", false},
      {"a b", false},
      {"key:1", false},
      {"ключ", false},
      {"\xef\xbd\x81", false},  // a full-width letter
  };
  for (const Row& row : rows) {
    // Prints the name escaped, so names with NUL or line breaks read clearly in failures.
    SCOPED_TRACE(::testing::PrintToString(row.name));
    EXPECT_EQ(KeychainItems::validName(row.name), row.valid);
  }
}

TEST(KeychainRules, ReadOutcomes) {
  using Kind = CopiedData::Kind;
  struct Row {
    const char* what;
    int status;
    CopiedData item;
    std::optional<QString> message;
    ReadResult expected;
  };
  // Status 0 with no item, a non-data item or empty data gives this error, never empty bytes.
  const KeyError empty{t("unreadable"), t("钥匙串条目是空的")};
  // -25300 yields neither data nor error, meaning the key is absent. -25308 is busy, with "未知错误"
  // when there is no system text. Any other non-zero status is unreadable, and "refused" shows
  // that data returned with it is ignored.
  const std::vector<Row> rows = {
      {"data", 0, {Kind::data, QByteArray("\x00\x01", 2)}, std::nullopt, {QByteArray("\x00\x01", 2), std::nullopt}},
      {"success without an item", 0, {Kind::none, {}}, std::nullopt, {std::nullopt, empty}},
      {"an item that is no data", 0, {Kind::other, {}}, std::nullopt, {std::nullopt, empty}},
      {"empty data", 0, {Kind::data, {}}, std::nullopt, {std::nullopt, empty}},
      {"no item", -25300, {}, t("The specified item could not be found in the keychain."), {}},
      {"locked",
       -25308,
       {},
       kLocked,
       {std::nullopt,
        KeyError{t("secure_store_busy"), t("钥匙串这会儿不让读（-25308：User interaction is not allowed.），解锁后会恢复")}}},
      {"locked, no system text",
       -25308,
       {},
       std::nullopt,
       {std::nullopt, KeyError{t("secure_store_busy"), t("钥匙串这会儿不让读（-25308：未知错误），解锁后会恢复")}}},
      {"refused",
       -25293,
       {Kind::data, QByteArray("stale")},
       t("The user name or passphrase you entered is not correct."),
       {std::nullopt,
        KeyError{t("unreadable"),
                 t("钥匙串读取失败（-25293：The user name or passphrase you entered is not correct.）")}}},
      {"unknown status", 12, {}, std::nullopt, {std::nullopt, KeyError{t("unreadable"), t("钥匙串读取失败（12：未知错误）")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(KeychainItems::readOutcome(row.status, row.item, row.message), row.expected);
  }
}

TEST(KeychainRules, WriteAndDeleteOutcomes) {
  struct Row {
    int status;
    std::optional<QString> message;
    std::optional<KeyError> write;
    std::optional<KeyError> remove;
  };
  // Every non-zero status is a write error. Delete treats -25300 (not found) as success.
  const std::vector<Row> rows = {
      {0, t("No error."), std::nullopt, std::nullopt},
      {-25300,
       t("The specified item could not be found in the keychain."),
       KeyError{t("keychain_error"), t("钥匙串写入失败（-25300：The specified item could not be found in the keychain.）")},
       std::nullopt},
      {-25308,
       kLocked,
       KeyError{t("keychain_error"), t("钥匙串写入失败（-25308：User interaction is not allowed.）")},
       KeyError{t("keychain_error"), t("钥匙串删除失败（-25308：User interaction is not allowed.）")}},
      {-67000,
       std::nullopt,
       KeyError{t("keychain_error"), t("钥匙串写入失败（-67000：未知错误）")},
       KeyError{t("keychain_error"), t("钥匙串删除失败（-67000：未知错误）")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(KeychainItems::writeOutcome(row.status, row.message), row.write);
    EXPECT_EQ(KeychainItems::deleteOutcome(row.status, row.message), row.remove);
  }
}

// Answers scripted statuses and records what was asked.
class ScriptedKeychain final : public Keychain {
 public:
  // Each override appends "verb service account …" to `calls` and returns its scripted status.
  KeychainCopy copyData(const QString& service, const QString& account) override {
    calls.push_back("copy " + service.toStdString() + " " + account.toStdString());
    return copy;
  }
  int updateData(const QString& service, const QString& account, const QByteArray& data) override {
    calls.push_back("update " + service.toStdString() + " " + account.toStdString() + " " + data.toStdString());
    return updateStatus;
  }
  int add(const NewKeychainItem& item) override {
    calls.push_back("add " + item.service.toStdString() + " " + item.account.toStdString() + " " +
                    item.data.toStdString() + " " + item.label.toStdString() + " " + item.description.toStdString());
    return addStatus;
  }
  int remove(const QString& service, const QString& account) override {
    calls.push_back("delete " + service.toStdString() + " " + account.toStdString());
    return removeStatus;
  }
  std::optional<QString> message(int status) const override { return keychainStatusMessage(status); }

  KeychainCopy copy;
  int updateStatus = 0;
  int addStatus = 0;
  int removeStatus = 0;
  std::vector<std::string> calls;
};

TEST(KeychainRules, AWriteUpdatesAndAddsOnlyWhenNothingWasThere) {
  const std::string update = "update com.movaro.mobileclient.mac.keys state-key-v1 KEY";
  const std::string add =
      "add com.movaro.mobileclient.mac.keys state-key-v1 KEY Movaro 沐岚 数据密钥 Movaro 沐岚 用它加密本机保存的订阅与规则";
  struct Row {
    int updateStatus;
    int addStatus;
    std::vector<std::string> calls;
    std::optional<QString> message;  // of the keychain_error
  };
  // Update runs first, and only a -25300 from it leads to add. Any other update failure stops
  // there and reports update's status; an add failure reports add's own status.
  const std::vector<Row> rows = {
      {0, 0, {update}, std::nullopt},
      {-25300, 0, {update, add}, std::nullopt},
      // The failing step's status is the one reported.
      {-25300, -25299, {update, add}, t("钥匙串写入失败（-25299：The specified item already exists in the keychain.）")},
      {-25308, 0, {update}, t("钥匙串写入失败（-25308：User interaction is not allowed.）")},
      {-34018, 0, {update}, t("钥匙串写入失败（-34018：A required entitlement isn't present.）")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.updateStatus << " then " << row.addStatus);
    ScriptedKeychain keychain;
    keychain.updateStatus = row.updateStatus;
    keychain.addStatus = row.addStatus;
    const auto error = KeychainItems::write(keychain, t("state-key-v1"), QByteArray("KEY"));
    EXPECT_EQ(keychain.calls, row.calls);
    ASSERT_EQ(error.has_value(), row.message.has_value());
    if (error) {
      EXPECT_EQ(*error, (KeyError{t("keychain_error"), *row.message}));
    }
  }
}

TEST(KeychainRules, ReadAndDeleteAskForTheKeysItem) {
  ScriptedKeychain keychain;
  // Status -25308 from copy is reported as secure_store_busy.
  keychain.copy = {-25308, {}};
  EXPECT_EQ(KeychainItems::read(keychain, t("k.1")).error->code, t("secure_store_busy"));
  keychain.removeStatus = -25300;
  // Deleting an item that is not found is not an error.
  EXPECT_EQ(KeychainItems::remove(keychain, t("k.1")), std::nullopt);
  // Both calls use the same service and take the key name as the account.
  EXPECT_EQ(keychain.calls, (std::vector<std::string>{"copy com.movaro.mobileclient.mac.keys k.1",
                                                      "delete com.movaro.mobileclient.mac.keys k.1"}));
}

}  // namespace
}  // namespace movaro::runner
