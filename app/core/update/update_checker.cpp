/*
 * Fetches every configured and stored HTTPS manifest URL at once, each through fetchOne, while
 * fetchInto records its manifest or a redacted error line in a FetchRound shared by all of them.
 * fetch waits on that round until every fetch has ended and keeps the manifest with the latest
 * publication time. It refuses that manifest when it is older than the mark held in the store. An
 * accepted manifest raises the mark and replaces the stored URL list with its own, so the next
 * manifestUrls follows the newest manifest.
 */
#include "core/update/update_checker.h"

#include <chrono>
#include <coroutine>
#include <memory>
#include <stdexcept>

#include <QSet>
#include <nlohmann/json.hpp>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/contracts/http_transport.h"
#include "core/diag/diagnostic_log.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {

// One limit serves as the connect, response and total timeout of each manifest request.
constexpr std::chrono::seconds kFetchLimit{20};

// A reply with another status than 200.
class ManifestStatusError : public std::runtime_error {
 public:
  explicit ManifestStatusError(int status) : std::runtime_error("HTTP " + std::to_string(status)) {}
};

// Turns a settled failure into its error line: transport and rejection errors by their own
// toString, other exceptions by what(), anything else by a fixed text.
QString failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpTransportException& e) {
    return e.toString();
  } catch (const ManifestRejected& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Waits until every fetch of one check has ended.
struct FetchRound {
  struct Entry {
    QUrl url;
    std::optional<UpdateManifest> manifest;
  };
  QList<Entry> entries;
  QStringList errors;
  // Counts fetches not yet ended; the fetch that brings it to zero resumes the waiting frame.
  int pending = 0;
  std::coroutine_handle<> waiter;

  void finishOne() {
    if (--pending == 0) {
      if (auto h = std::exchange(waiter, nullptr)) h.resume();
    }
  }

  struct Awaiter {
    std::shared_ptr<FetchRound> round;
    // If every fetch ended before the wait began, the frame does not suspend, and finishOne found
    // no handle to resume.
    bool await_ready() const noexcept { return round->pending == 0; }
    void await_suspend(std::coroutine_handle<> h) noexcept { round->waiter = h; }
    void await_resume() const noexcept {}
  };
};

}  // namespace

QString UpdateChecker::redact(const QUrl& url) {
  QString out = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  if (url.port() != -1) out += QLatin1Char(':') + QString::number(url.port());
  return out + url.path(QUrl::FullyEncoded);
}

DefaultUpdateChecker::DefaultUpdateChecker(HttpTransport& transport, UpdateEndpoints endpoints, KeyValueStore& store,
                                           QString userAgent, DiagnosticLog& log)
    : transport_(transport),
      endpoints_(std::move(endpoints)),
      store_(store),
      userAgent_(std::move(userAgent)),
      log_(log) {}

QList<QUrl> DefaultUpdateChecker::manifestUrls() const {
  QList<QUrl> urls;
  QSet<QString> seen;
  auto offer = [&](const QString& text) {
    // StrictMode parsing plus these checks drop anything that is not https with a host; duplicates
    // compare by fully encoded text, so the first occurrence keeps its place.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("https")) return;
    const QString key = url.toString(QUrl::FullyEncoded);
    if (seen.contains(key)) return;
    seen.insert(key);
    urls.append(url);
  };
  // Built-in endpoints come first, then the list stored from the last accepted manifest; a stored
  // value that is not a JSON array, or elements that are not strings, are skipped without error.
  for (const QUrl& url : endpoints_.manifestUrls) offer(url.toString(QUrl::FullyEncoded));
  if (const auto stored = store_.getString(QString::fromLatin1(kManifestUrlsKey))) {
    const auto list = nlohmann::json::parse(stored->toStdString(), nullptr, false);
    if (list.is_array()) {
      for (const auto& element : list) {
        if (element.is_string()) offer(QString::fromStdString(element.get<std::string>()));
      }
    }
  }
  return urls;
}

QCoro::Task<UpdateManifest> DefaultUpdateChecker::fetchOne(QUrl url) {
  HttpRequestSpec request;
  request.method = HttpMethod::get;
  request.uri = url;
  request.headers = {{QStringLiteral("User-Agent"), userAgent_},
                     {QStringLiteral("Accept"), QStringLiteral("application/json, */*")},
                     {QStringLiteral("Cache-Control"), QStringLiteral("no-cache")}};
  request.connectTimeout = kFetchLimit;
  request.responseTimeout = kFetchLimit;
  request.totalTimeout = kFetchLimit;
  // The status is tested before truncation, so an oversized 200 reply is refused as too large.
  request.maxBytes = SignedManifest::kMaxEnvelopeBytes;
  const HttpResult result = co_await transport_.send(std::move(request));
  if (result.status != 200) throw ManifestStatusError(result.status);
  if (result.truncated) throw ManifestRejected(ManifestRejection::tooLarge);
  co_return SignedManifest::open(result.body, endpoints_.keys);
}

// The round arrives as a raw pointer; it stays valid because fetch holds it until pending reaches
// zero.
QCoro::Task<> DefaultUpdateChecker::fetchInto(void* roundPointer, qsizetype index) {
  auto* round = static_cast<FetchRound*>(roundPointer);
  const QUrl url = round->entries[index].url;
  auto fetching = fetchOne(url);
  // settle turns a throw into a failure value, so every fetch reaches finishOne, whether it
  // succeeded or not.
  auto [manifest, failure] = co_await settle(std::move(fetching));
  if (manifest) round->entries[index].manifest = std::move(*manifest);
  if (failure) round->errors.append(UpdateChecker::redact(url) + QStringLiteral(": ") + failureText(failure));
  round->finishOne();
}

QCoro::Task<ManifestFetch> DefaultUpdateChecker::fetch() {
  const QList<QUrl> urls = manifestUrls();
  // With no URL or no key the result is empty and carries no error line.
  if (urls.isEmpty() || endpoints_.keys.isEmpty()) co_return ManifestFetch{};

  auto round = std::make_shared<FetchRound>();
  round->pending = static_cast<int>(urls.size());
  for (const QUrl& url : urls) round->entries.append({url, std::nullopt});
  for (qsizetype i = 0; i < urls.size(); ++i) {
    // The round outlives every fetch: this frame waits for all of them.
    auto one = fetchInto(round.get(), i);
    detach(std::move(one));
  }
  FetchRound::Awaiter allDone{round};  // named: GCC 12 destroys a temporary in co_await twice
  co_await allDone;

  ManifestFetch result;
  result.errors = round->errors;
  const UpdateManifest* newest = nullptr;
  // Ties keep the earlier entry, since only a strictly later publishedAt replaces it.
  for (const auto& entry : round->entries) {
    if (entry.manifest && (!newest || entry.manifest->publishedAt > newest->publishedAt)) newest = &*entry.manifest;
  }
  if (!newest) co_return result;

  const QString markKey = QString::fromLatin1(kMaxPublishedAtKey);
  const auto stored = store_.getString(markKey);
  const auto mark = stored ? UpdateManifest::parsePublishedAt(*stored) : std::nullopt;
  // Example: mark 10:00 and newest 09:00 give a rollback line and no manifest, and the stored mark
  // and URL list stay unchanged.
  if (mark && newest->publishedAt < *mark) {
    result.errors.append(QStringLiteral("rollback: newest ") + UpdateManifest::formatPublishedAt(newest->publishedAt) +
                         QStringLiteral(" < seen ") + UpdateManifest::formatPublishedAt(*mark));
    log_.warn(QStringLiteral("update"), QStringLiteral("manifest rejected (older than seen)"));
    co_return result;
  }
  // A manifest equal to the mark is accepted without writing the mark again.
  if (!mark || newest->publishedAt > *mark) {
    co_await store_.setString(markKey, UpdateManifest::formatPublishedAt(newest->publishedAt));
  }
  const QString urlsKey = QString::fromLatin1(kManifestUrlsKey);
  // A manifest naming no URLs removes the stored list, so the next check uses the built-in
  // endpoints alone.
  if (newest->manifestUrls.isEmpty()) {
    co_await store_.remove(urlsKey);
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const QUrl& url : newest->manifestUrls) list.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    co_await store_.setString(urlsKey, QString::fromStdString(list.dump()));
  }
  result.manifest = *newest;
  co_return result;
}

}  // namespace movaro
