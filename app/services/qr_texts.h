#pragma once

#include <QString>

namespace movaro::qr_texts {

// Chinese core texts of the code reader; shown translated through the core text table.
inline QString imageTooLarge() { return QStringLiteral("图片较大，请选择 20 MB 以内的二维码图片"); }
inline QString unreadableFormat() { return QStringLiteral("无法读取图片，请使用 PNG 或 JPG 格式"); }
inline QString imageTooBig() { return QStringLiteral("图片尺寸较大，请裁剪二维码区域后重试"); }
inline QString notFound() { return QStringLiteral("没有识别到订阅二维码，请选择更清晰的图片"); }
inline QString singleNode() { return QStringLiteral("这是单条线路的二维码，请向服务商获取订阅二维码"); }
inline QString notSubscription() {
  return QStringLiteral("这不是有效的订阅链接，请使用 HTTP 或 HTTPS 订阅二维码");
}

}  // namespace movaro::qr_texts
