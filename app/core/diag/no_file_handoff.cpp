/*
 * Refuses every file handoff by throwing FileHandoffException with a message for the user.
 */
#include "core/diag/no_file_handoff.h"

namespace movaro {

QCoro::Task<FileHandoffResult> NoFileHandoff::handOff(QString) {
  throw FileHandoffException(QStringLiteral("这个平台还不能导出文件；可以用「复制日志」。"));
  co_return FileHandoffResult::shared();
}

}  // namespace movaro
