#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

namespace movaro::runner {

// The keychain's statuses that callers tell apart.
namespace KeychainStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int duplicateItem = -25299;
inline constexpr int interactionNotAllowed = -25308;
inline constexpr int notAvailable = -25291;
inline constexpr int invalidKeychain = -25295;
inline constexpr int io = -36;
}  // namespace KeychainStatus

// What a copy of one item's data hands back: no item, its data, or a value that is no data.
struct CopiedData {
  enum class Kind { none, data, other };
  Kind kind = Kind::none;
  QByteArray bytes;
};

struct KeychainCopy {
  int status = KeychainStatus::success;
  CopiedData item;
};

// A generic-password item as it is added.
struct NewKeychainItem {
  QString service;
  QString account;
  QByteArray data;
  QString label;
  QString description;
};

// The user's keychain, reduced to the generic-password items of one service and account
// (macOS: SecItemCopyMatching, SecItemUpdate, SecItemAdd, SecItemDelete and
// SecCopyErrorMessageString). Every call answers the keychain's status. Used from one thread at a
// time.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The data of the matching item (at most one).
  virtual KeychainCopy copyData(const QString& service, const QString& account) = 0;
  // Replaces the data of the matching items; -25300 when there is none.
  virtual int updateData(const QString& service, const QString& account, const QByteArray& data) = 0;
  // -25299 when an item of the same service and account exists.
  virtual int add(const NewKeychainItem& item) = 0;
  // Deletes every matching item; -25300 when there is none.
  virtual int remove(const QString& service, const QString& account) = 0;
  // The system's text for the status; none when it has no text for it.
  virtual std::optional<QString> message(int status) const = 0;
};

// The stand-in on Linux (development only): keychain.json under the simulated machine's root,
// {"locked": false, "status": {"read": -25293}, "items": [{service, account, data (Base64),
// label, description}]}, 0600 in a 0700 directory because it holds key bytes. While "locked" is
// true every access answers -25308; a status under "read", "update", "add" or "delete" is answered
// by that operation instead of doing it. Changes go through macsim's lock and rename. A file that
// cannot be decoded answers -25295, one that cannot be read or written -36; without a root (no
// simulated machine) every access answers -25291.
class MacsimKeychain final : public Keychain {
 public:
  static constexpr char kFile[] = "keychain.json";

  explicit MacsimKeychain(std::filesystem::path macsimRoot);
  // Over MACSIM_ROOT; without a root when it is not set.
  static std::unique_ptr<Keychain> fromEnvironment();

  KeychainCopy copyData(const QString& service, const QString& account) override;
  int updateData(const QString& service, const QString& account, const QByteArray& data) override;
  int add(const NewKeychainItem& item) override;
  int remove(const QString& service, const QString& account) override;
  std::optional<QString> message(int status) const override;

 private:
  std::filesystem::path root_;
};

// macOS's texts for the statuses the stand-in answers with; none for any other status.
std::optional<QString> keychainStatusMessage(int status);

}  // namespace movaro::runner
