#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QUrl>

namespace movaro {

// One response whose body is handed over as it arrives.
class DownloadResponse {
 public:
  using ChunkHandler = std::function<void(QByteArrayView chunk)>;

  virtual ~DownloadResponse() = default;

  virtual int status() const = 0;
  // The value of a header of the response (name in any case), or none.
  virtual std::optional<QString> header(const QString& name) const = 0;
  // Calls `onChunk` for each piece of the body, synchronously, in order. Completes when the body
  // has ended or once abort() was called; fails when the stream breaks. Called at most once.
  virtual QCoro::Task<> body(ChunkHandler onChunk) = 0;
  // Closes the connection; may be called any number of times, also from inside `onChunk`.
  virtual void abort() = 0;
};

class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // A get of `url`; an offset above 0 asks for the bytes from there on. Redirects are answers
  // like any other. Fails when no response head arrives.
  virtual QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, QHash<QString, QString> headers,
                                                            std::optional<qint64> offset) = 0;
};

}  // namespace movaro
