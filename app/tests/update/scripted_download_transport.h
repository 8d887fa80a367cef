#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include "core/update/download_transport.h"

namespace movaro::update_test {

// A response whose head and body chunks are given by the test; the body is handed over at once.
class ScriptedResponse final : public DownloadResponse {
 public:
  int statusCode = 200;
  QHash<QString, QString> headers;  // lower-case names
  QList<QByteArray> chunks;
  std::exception_ptr endError;  // the stream breaks after the chunks
  bool aborted = false;
  int delivered = 0;

  int status() const override { return statusCode; }
  std::optional<QString> header(const QString& name) const override {
    const auto it = headers.constFind(name.toLower());
    if (it == headers.constEnd()) return std::nullopt;
    return *it;
  }
  QCoro::Task<> body(ChunkHandler onChunk) override {
    for (const QByteArray& chunk : chunks) {
      if (aborted) co_return;
      ++delivered;
      onChunk(QByteArrayView(chunk));
    }
    if (endError && !aborted) std::rethrow_exception(endError);
  }
  void abort() override { aborted = true; }
};

// Answers each get with what `answer` makes of it; no response means a failed connection.
class ScriptedTransport final : public DownloadTransport {
 public:
  struct Call {
    QUrl url;
    QHash<QString, QString> headers;
    std::optional<qint64> offset;
  };
  std::function<std::shared_ptr<ScriptedResponse>(const Call&)> answer;
  QList<Call> calls;

  QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, QHash<QString, QString> headers,
                                                    std::optional<qint64> offset) override {
    calls.append({url, headers, offset});
    auto response = answer ? answer(calls.last()) : nullptr;
    if (!response) throw std::runtime_error("connection refused");
    co_return response;
  }
};

// A response carrying `bytes` in chunks of `chunk` bytes.
inline std::shared_ptr<ScriptedResponse> chunked(int status, const QByteArray& bytes, qsizetype chunk,
                                                 QHash<QString, QString> headers = {}) {
  auto response = std::make_shared<ScriptedResponse>();
  response->statusCode = status;
  response->headers = std::move(headers);
  for (qsizetype at = 0; at < bytes.size(); at += chunk) response->chunks.append(bytes.mid(at, chunk));
  return response;
}

}  // namespace movaro::update_test
