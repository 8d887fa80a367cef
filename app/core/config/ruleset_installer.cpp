/*
 * Installs the bundled rule-set files into a directory and reuses them when an earlier install
 * matches. ensureInstalled lets concurrent callers share one ensure run. ensure prepares the
 * directory and checks the cached expectation; failing that, it loads the assets and calls
 * install. install computes the expected version text, skips the work when the disk already
 * matches, and otherwise writes each list and then the version file through writeAtomically. Each
 * failure is logged and answered with none; success answers the absolute directory.
 */
#include "core/config/ruleset_installer.h"
#include "core/async/settle.h"

#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <openssl/evp.h>
#include <QDir>
#include <QStringDecoder>

#include "assets/asset_source.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"

namespace movaro {

namespace {

namespace fs = std::filesystem;

const QString kTag = QStringLiteral("ruleset");

fs::path pathOf(const QString& directory, const QString& name) {
  return fs::path(directory.toStdString()) / name.toStdString();
}

// Lower-case hex of the SHA-256 digest, as QByteArray::toHex yields it. Throws only when OpenSSL's
// digest call fails.
QString sha256Hex(const QByteArray& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.constData(), static_cast<std::size_t>(bytes.size()), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// The operating system's message when there is one, else the failure's own. The message is the
// system's own English one: the toolkit sets the user's locale, and the log reads the same everywhere.
QString reasonOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& code = system->code();
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
      // A C locale is built once per process, so strerror_l gives the English message even after
      // the process locale changed. If newlocale fails, the error code's own message is used
      // instead.
      static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
      if (c) return QString::fromUtf8(strerror_l(code.value(), c));
    }
    return QString::fromStdString(code.message());
  }
  return QString::fromUtf8(error.what());
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Loops because write may store fewer bytes than asked. EINTR retries; any other error throws a
// filesystem_error carrying errno.
void writeAll(int fd, const QByteArray& bytes, const fs::path& path) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", path);
    }
    data += written;
    left -= written;
  }
}

// The directory counts as installed only when the version file decodes as strict UTF-8 to exactly
// the expected text and each named file is a regular file of the expected size. Any read or stat
// error answers false, which forces a reinstall.
bool isInstalled(const QString& directory, const FileRulesetInstaller::Expected& expected) {
  std::error_code error;
  const fs::path versionPath = pathOf(directory, QString::fromUtf16(FileRulesetInstaller::kVersionFileName));
  if (!fs::is_regular_file(versionPath, error)) return false;
  std::ifstream in(versionPath, std::ios::binary);
  if (!in) return false;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(QByteArrayView(raw.data(), static_cast<qsizetype>(raw.size())));
  if (decoder.hasError() || text != expected.text) return false;
  for (const auto& [name, size] : expected.sizes) {
    const fs::path file = pathOf(directory, name);
    if (!fs::is_regular_file(file, error)) return false;
    const auto actual = fs::file_size(file, error);
    if (error || static_cast<std::int64_t>(actual) != size) return false;
  }
  return true;
}

// Deletes the temporary files of earlier interrupted writes, found by their prefix. Errors are
// ignored: isInstalled never looks at these files.
void removeLeftovers(const QString& directory) {
  std::error_code error;
  const std::string prefix = QString::fromUtf16(FileRulesetInstaller::kTempPrefix).toStdString();
  fs::directory_iterator it(fs::path(directory.toStdString()), error);
  if (error) return;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

QStringList FileRulesetInstaller::fileNames() {
  return {QStringLiteral("geoip-cn.txt"), QStringLiteral("geosite-cn.txt")};
}

// Example: with contents of 10 and 20 bytes, the text is
// "v1|geoip-cn.txt:10:<hex>|geosite-cn.txt:20:<hex>". Only as many names are paired as there are
// contents.
FileRulesetInstaller::Expected FileRulesetInstaller::expectedFor(const QList<QByteArray>& contents) {
  Expected expected;
  expected.text = QStringLiteral("v1");
  const QStringList names = fileNames();
  for (qsizetype i = 0; i < names.size() && i < contents.size(); ++i) {
    expected.text +=
        u'|' + names[i] + u':' + QString::number(contents[i].size()) + u':' + sha256Hex(contents[i]);
    expected.sizes[names[i]] = contents[i].size();
  }
  return expected;
}

FileRulesetInstaller::FileRulesetInstaller(AssetSource& assets, QString directory, DiagnosticLog& log)
    : assets_(assets), directory_(std::move(directory)), log_(log) {}

QCoro::Task<std::optional<QString>> FileRulesetInstaller::ensureInstalled() {
  // Through running_, a call made while a run is in flight shares that run's result instead of
  // starting another.
  auto start = [this] { return ensure(); };
  SharedFuture<std::optional<QString>> run = running_.join(start);
  co_return co_await run;
}

std::optional<QString> FileRulesetInstaller::prepareDirectory() {
  const QString directory = QDir(directory_).absolutePath();
  try {
    fs::create_directories(fs::path(directory.toStdString()));
    // A file already standing at the path is no directory either.
    if (!fs::is_directory(fs::path(directory.toStdString()))) {
      throw fs::filesystem_error("create_directories", fs::path(directory.toStdString()),
                                 std::make_error_code(std::errc::not_a_directory));
    }
  } catch (const fs::filesystem_error& error) {
    log_.warn(kTag, QStringLiteral("装不上：建不出规则集目录（") + reasonOf(error) +
                        QStringLiteral("）。本次按「无规则」降级。"));
    return std::nullopt;
  }
  return directory;
}

QCoro::Task<std::optional<QString>> FileRulesetInstaller::ensure() {
  const std::optional<QString> directory = prepareDirectory();
  if (!directory) co_return std::nullopt;
  // The fast path needs expected_ from an earlier install in this object. On the first run the
  // assets are always loaded to learn the expected text.
  if (expected_ && isInstalled(*directory, *expected_)) co_return directory;

  // settle turns a thrown load failure into a value, so a missing asset is logged by its exception
  // type instead of propagating.
  auto [contents, loadFailure] = co_await settle(loadContents());
  if (loadFailure) {
    log_.warn(kTag, QString::fromUtf16(u"装不上：资源里没有 ") + QString::fromUtf16(kAssetDirectory) +
                        QString::fromUtf16(u"/ 或文件不全（") + exceptionTypeName(loadFailure) +
                        QString::fromUtf16(u"）。本次按「无规则」降级。"));
    co_return std::nullopt;
  }
  co_return install(*directory, *contents);
}

QCoro::Task<QList<QByteArray>> FileRulesetInstaller::loadContents() {
  QList<QByteArray> contents;
  for (const QString& name : fileNames()) {
    // The files are loaded one after another in fileNames order, so contents[i] matches names[i]
    // in install.
    QCoro::Task<QByteArray> load = assets_.load(QString::fromUtf16(kAssetDirectory) + u'/' + name);
    contents.append(co_await std::move(load));
  }
  co_return contents;
}

std::optional<QString> FileRulesetInstaller::install(const QString& directory,
                                                     const QList<QByteArray>& contents) {
  // expected_ is cached before writing, so later ensure calls can skip loading once the disk
  // matches.
  expected_ = expectedFor(contents);
  if (isInstalled(directory, *expected_)) return directory;
  removeLeftovers(directory);
  const QString versionName = QString::fromUtf16(kVersionFileName);
  try {
    const QStringList names = fileNames();
    // The version file goes last. A failure or crash before it leaves no new version file, so
    // isInstalled rejects the partial copy.
    for (qsizetype i = 0; i < names.size(); ++i) writeAtomically(directory, names[i], contents[i]);
    writeAtomically(directory, versionName, expected_->text.toUtf8());
  } catch (const std::system_error& error) {
    std::error_code ignored;
    // Removes even an older version file, since the lists may already be partly replaced and would
    // no longer match it.
    fs::remove(pathOf(directory, versionName), ignored);
    log_.warn(kTag, QStringLiteral("装不上：拷贝失败（") + reasonOf(error) +
                        QStringLiteral("）。本次按「无规则」降级。"));
    return std::nullopt;
  }
  log_.info(kTag, QStringLiteral("规则集已安装（") + expected_->text + QStringLiteral("）"));
  return directory;
}

void FileRulesetInstaller::writeAtomically(const QString& directory, const QString& name,
                                           const QByteArray& bytes) {
  // The pid and a per-object counter make the name unique, and O_EXCL refuses to reuse a file that
  // already exists.
  const QString tempName = QString::fromUtf16(kTempPrefix) + name + u'.' + QString::number(::getpid()) +
                           u'.' + QString::number(++tempCounter_);
  const fs::path temp = pathOf(directory, tempName);
  const fs::path target = pathOf(directory, name);
  try {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("open", temp);
    try {
      writeAll(fd, bytes, temp);
      // fsync runs before the rename, so the data is on disk before the file takes the target's
      // name.
      if (::fsync(fd) != 0) throwErrno("fsync", temp);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throwErrno("close", temp);
    // rename replaces the target in one step, so a reader sees the old file or the new one, never
    // a partial write.
    fs::rename(temp, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
}

}  // namespace movaro
