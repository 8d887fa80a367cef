/*
 * Maps install failure codes to fixed Simplified Chinese messages and supplies the other
 * update-centre messages as constant strings. forInstallFailure compares the code against six
 * known values in turn. Any other code, including an empty one, falls back to the system-rejected
 * text.
 */
#include "core/update/update_texts.h"

namespace movaro {

QString UpdateTexts::forInstallFailure(const QString& code) {
  if (code == u"signatureMismatch") return QStringLiteral("安装包的签名和当前的沐岚不一致，已停止安装");
  if (code == u"packageMismatch") return QStringLiteral("安装包不是沐岚，已停止安装");
  if (code == u"notNewer") return QStringLiteral("安装包的版本不比当前新，已停止安装");
  if (code == u"invalidPackage") return QStringLiteral("安装包已损坏，请重试");
  if (code == u"launchFailed") return QStringLiteral("没能启动安装程序，请稍后再试");
  if (code == u"unsupported") return QStringLiteral("这台设备不能在沐岚里直接更新，请到官网下载新版本");
  // Unknown codes get the generic system-failure message, so a new code needs its own branch above
  // or it will read as a system rejection.
  return systemRejected();
}

QString UpdateTexts::systemRejected() { return QStringLiteral("系统没能完成安装，请稍后再试"); }
QString UpdateTexts::cancelled() { return QStringLiteral("已取消更新"); }
QString UpdateTexts::permissionMissing() { return QStringLiteral("没有允许沐岚安装应用，更新已暂停"); }
QString UpdateTexts::withdrawn() { return QStringLiteral("这个版本已经撤下，请稍后再检查更新"); }
QString UpdateTexts::downloadCorrupt() { return QStringLiteral("下载的文件不完整，请重试"); }
QString UpdateTexts::diskFull() { return QStringLiteral("存储空间不足，没能下载新版本"); }
QString UpdateTexts::downloadFailed() { return QStringLiteral("下载没有完成，请检查网络后重试"); }

}  // namespace movaro
