/*
 * Captures Qt log messages for tests. LogCapture installs a message handler that appends each
 * message to a static list, which is cleared on each construction, and restores the previous
 * handler on destruction.
 */
#include "event_loop_support.h"

#include <string>
#include <vector>

namespace movaro::channels::testing {
namespace {
std::vector<std::string>* capturedLines = nullptr;
}

LogCapture::LogCapture() {
  static std::vector<std::string> lines;
  lines.clear();
  capturedLines = &lines;
  previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
    if (capturedLines) capturedLines->push_back(message.toStdString());
  });
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previous_);
  capturedLines = nullptr;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : *capturedLines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace movaro::channels::testing
