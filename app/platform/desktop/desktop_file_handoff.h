#pragma once

#include <memory>
#include <optional>

#include "core/contracts/file_handoff.h"

namespace movaro {

class DesktopBridge;

// The file work of the hand-off; each call answers 0 or the system's error number.
class HandoffFileOperations {
 public:
  virtual ~HandoffFileOperations() = default;
  // Creates the directory and its parents when missing.
  virtual int makeDirectories(const QString& path);
  // Copies into a new file that must not exist yet (EEXIST when it does); a failed copy leaves no
  // partial target.
  virtual int copyToNewFile(const QString& source, const QString& target);
  virtual int remove(const QString& path);
};

namespace FileHandoffMessages {
// "没能存进「下载」文件夹（<reason>）。" or "没能存进「下载」文件夹。", then the hint.
QString saveFailed(const QString& reason, const QString& hint = {});
}  // namespace FileHandoffMessages

// Saves an exported file under a free name in the user's Downloads folder and shows it there.
// Never overwrites: every candidate name is created exclusively.
class DesktopFileHandoff final : public FileHandoff {
 public:
  static constexpr int kMaxCopies = 99;

  explicit DesktopFileHandoff(std::shared_ptr<DesktopBridge> bridge,
                              std::shared_ptr<HandoffFileOperations> files = nullptr);

  QCoro::Task<FileHandoffResult> handOff(QString path) override;

  // The name for copy n: the name itself for 1, else "<stem> (n)<extension>".
  static QString candidateName(const QString& name, int n);
  // The first candidate at which no directory entry exists (a dangling link counts); none after 99.
  static std::optional<QString> freeTarget(const QString& directory, const QString& name);
  // The failure for a system error number (0: none known).
  static FileHandoffException saveFailure(int errorNumber);

 private:
  QCoro::Task<std::optional<QString>> downloadsDirectory();
  QCoro::Task<bool> reveal(QString path);

  std::shared_ptr<DesktopBridge> bridge_;
  std::shared_ptr<HandoffFileOperations> files_;
};

}  // namespace movaro
