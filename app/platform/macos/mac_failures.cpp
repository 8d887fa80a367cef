/*
 * Turns native channel errors and status-report texts into MovaroFailure values. The failure code
 * comes from the native code or error kind, a user message is set only when there is Chinese text
 * to show, and a detail is kept for logs.
 */
#include "platform/macos/mac_failures.h"

#include <QRegularExpression>

#include "channels/channel_error.h"

namespace movaro::MacFailures {

namespace {

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

// helper_install_failed and helper_unreachable both map to helperNotInstalled. Any unknown code
// falls back to platformCallFailed.
FailureCode codeOf(const std::string& code) {
  if (code == "helper_install_cancelled") return FailureCode::helperInstallCancelled;
  if (code == "helper_install_failed" || code == "helper_unreachable") return FailureCode::helperNotInstalled;
  if (code == "helper_no_answer") return FailureCode::helperNoAnswer;
  if (code == "start_failed") return FailureCode::tunnelStartFailed;
  return FailureCode::platformCallFailed;
}

const QRegularExpression& machinePrefix() {
  // Strips a leading machine tag such as "busy: ", with its spaces, so the rest can be judged as
  // user text.
  static const QRegularExpression pattern(
      QStringLiteral("^(foreign_owner|busy|unauthorized|bad request):\\s*"));
  return pattern;
}

}  // namespace

bool hasChinese(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    // Checks the CJK Unified Ideographs block only; text in any other script counts as not
    // Chinese.
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

QString describe(const std::exception& error) {
  if (const auto* channel = dynamic_cast<const channels::ChannelError*>(&error)) {
    QString text = QString::fromStdString(channel->code());
    if (!channel->message().empty()) text += u8(": ") + QString::fromStdString(channel->message());
    return text;
  }
  return QString::fromUtf8(error.what());
}

MovaroFailure channelFailure(const QString& operation, const QString& errorText) {
  return MovaroFailure(FailureCode::platformCallFailed, QString(),
                       u8("平台调用失败：") + operation + u8(": ") + errorText);
}

MovaroFailure fromPlatformException(const channels::ChannelError& error) {
  const QString received = QString::fromStdString(error.message());
  QString text = received.trimmed();
  text.remove(machinePrefix());
  // An English or empty message leaves the user text empty, but the raw message still goes into
  // the detail.
  const QString message = hasChinese(text) ? text : QString();
  QString detail = u8("PlatformException(") + QString::fromStdString(error.code()) + u8("): ") + received;
  if (error.details().is_string() && !error.details().get<std::string>().empty()) {
    detail += u'\n' + QString::fromStdString(error.details().get<std::string>());
  }
  return MovaroFailure(codeOf(error.code()), message, detail);
}

std::optional<MovaroFailure> fromLastError(const std::optional<QString>& raw) {
  if (!raw) return std::nullopt;
  const QString text = raw->trimmed();
  if (text.isEmpty()) return std::nullopt;
  const qsizetype bar = text.indexOf(u'|');
  // bar >= 1 requires a non-empty kind. "dropped|route gone" gives tunnelDroppedBySystem with the
  // detail "macos lastError: route gone". "|x" or an unknown kind falls through to
  // tunnelStartFailed with the whole text.
  if (bar >= 1) {
    const QString kind = text.left(bar);
    const QString detail = text.mid(bar + 1).trimmed();
    const auto withDetail = [&detail]() -> std::optional<QString> {
      if (detail.isEmpty()) return std::nullopt;
      return u8("macos lastError: ") + detail;
    };
    if (kind == u8("dropped"))
      return MovaroFailure(FailureCode::tunnelDroppedBySystem, QString(), withDetail());
    if (kind == u8("helperExited")) {
      return MovaroFailure(FailureCode::helperExitedUnexpectedly, QString(), withDetail());
    }
    // Only the fatal kind shows its detail to the user.
    if (kind == u8("fatal"))
      return MovaroFailure(FailureCode::kernelFatal, detail, u8("macos lastError: ") + text);
  }
  return MovaroFailure(FailureCode::tunnelStartFailed, QString(), u8("macos lastError: ") + text);
}

}  // namespace movaro::MacFailures
