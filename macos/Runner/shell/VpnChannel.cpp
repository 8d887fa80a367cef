/*
 * Serves the VPN method channel for App. install registers one handler that looks the call's
 * method name up in kMethods, dispatches to the matching on* member, or answers notImplemented.
 * Most handlers forward to HelperClient and answer from its callback. Probes go to ConnectionCheck
 * and the network snapshot comes from NetworkWatch. Directories, core path and version are
 * computed here from SystemPaths, the bundle and the helper's BUILD_INFO. Static helpers turn
 * helper outcomes into channel values and parse decimal and key=value text.
 */
#include "VpnChannel.h"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include "ConnectionCheck.h"
#include "CoreBinary.h"
#include "HelperClient.h"
#include "HelperVerbs.h"
#include "MainBundle.h"
#include "NetworkWatch.h"
#include "RunnerLog.h"
#include "bundle_id.h"
#include "channels/channel_error.h"
#include "channels/method_call.h"
#include "channels/method_channel.h"
#include "channels/method_result.h"
#include "platform/macos/tunnel_methods.h"

namespace movaro::runner {

namespace {

using channels::MethodResult;
using channels::Value;

constexpr const char* kBundleID = MOVARO_BUNDLE_ID;

std::string utf8(const QString& text) { return text.toStdString(); }
QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Missing arguments, or arguments that are no map, read as an empty map.
const Value& argumentsOf(const channels::MethodCall& call) {
  // A static empty object is returned by reference, so the result never dangles.
  static const Value empty = Value::object();
  return call.arguments.is_object() ? call.arguments : empty;
}

// A present key of another type also falls back, e.g. {"config": 5} gives the fallback.
QString textArgument(const Value& args, const char* key, const QString& fallback) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fallback;
  return fromUtf8(it->get<std::string>());
}

std::int64_t integerArgument(const Value& args, const char* key, std::int64_t fallback) {
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  // An unsigned number above INT64_MAX, e.g. 2^63, falls back instead of wrapping.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                    : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Floats, strings and other types fall back.
  return fallback;
}

// An optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // A single sign is consumed; "+" or "-" alone leaves i at the end and is rejected on the next
  // line, as is empty text.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, which reaches the minimum without overflowing.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks that value*10 - digit stays at or above INT64_MIN. kMin/10 is -922337203685477580 and
    // kMin%10 is -8, so at that boundary the last digit may be at most 8.
    if (value < kMin / 10 || (value == kMin / 10 && -digit < kMin % 10)) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" reaches kMin but has no positive counterpart, so it is rejected, while
  // "-9223372036854775808" is returned above.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Trims only spaces and tabs; other whitespace such as a carriage return stays.
QString trimBlanks(QStringView text) {
  qsizetype from = 0, to = text.size();
  while (from < to && (text[from] == u' ' || text[from] == u'\t')) ++from;
  while (to > from && (text[to - 1] == u' ' || text[to - 1] == u'\t')) --to;
  return text.mid(from, to - from).toString();
}

// mkdir -p with 0700 for every directory it makes, then 0700 on the leaf, so that one that
// already existed is restricted too. Failures are left to whoever uses the directory.
void makePrivateDirectory(const QString& path) {
  QString sofar;
  // Each cleaned part is joined under '/', so directories are made from the root down, e.g. "/a/b"
  // makes "/a" and then "/a/b".
  for (const auto& part : QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts)) {
    sofar += u'/' + part;
    ::mkdir(QFile::encodeName(sofar).constData(), 0700);
  }
  ::chmod(QFile::encodeName(path).constData(), 0700);
}

// A StartFailure becomes a channel error carrying its code, message and detail; no failure answers
// true.
void answerFailure(const MethodResult& result, const std::optional<StartFailure>& failure) {
  if (failure)
    result.error(VpnChannel::channelError(*failure));
  else
    result.success(true);
}

// A missing text answers null rather than an empty string.
Value textOrNull(const std::optional<QString>& text) { return text ? Value(utf8(*text)) : Value(); }

}  // namespace

VpnChannel::VpnChannel(VpnChannelParts parts) : parts_(std::move(parts)) {}

VpnChannel::~VpnChannel() {
  if (channel_) channel_->setMethodCallHandler({});
}

// The handler captures this; the destructor clears it before the channel goes away with the
// object.
void VpnChannel::install(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, kName);
  channel_->setMethodCallHandler(
      [this](const channels::MethodCall& call, const MethodResult& result) { handle(call, result); });
}

// Names are compared exactly and the first match wins.
const VpnChannel::Method VpnChannel::kMethods[] = {
    {tunnel_method::prepare, &VpnChannel::onPrepare},
    {tunnel_method::start, &VpnChannel::onStart},
    {tunnel_method::stop, &VpnChannel::onStop},
    {tunnel_method::abortStart, &VpnChannel::onAbortStart},
    {tunnel_method::statusReport, &VpnChannel::onStatusReport},
    {tunnel_method::switchNode, &VpnChannel::onSwitchNode},
    {tunnel_method::setMode, &VpnChannel::onSetMode},
    {tunnel_method::stats, &VpnChannel::onStats},
    {tunnel_method::urltest, &VpnChannel::onUrltest},
    {tunnel_method::urltestCancel, &VpnChannel::onUrltestCancel},
    {tunnel_method::delays, &VpnChannel::onDelays},
    {tunnel_method::neLog, &VpnChannel::onNeLog},
    {tunnel_method::environmentReport, &VpnChannel::onEnvironmentReport},
    {tunnel_method::helperProbe, &VpnChannel::onHelperProbe},
    {tunnel_method::physicalProbe, &VpnChannel::onPhysicalProbe},
    {tunnel_method::detectNetworkConflicts, &VpnChannel::onDetectNetworkConflicts},
    {tunnel_method::currentNetwork, &VpnChannel::onCurrentNetwork},
    {tunnel_method::directories, &VpnChannel::onDirectories},
    {tunnel_method::corePath, &VpnChannel::onCorePath},
    {tunnel_method::appVersion, &VpnChannel::onAppVersion},
    {tunnel_method::readCrashLog, &VpnChannel::onReadCrashLog},
};

// Each call scans kMethods in order.
void VpnChannel::handle(const channels::MethodCall& call, const MethodResult& result) {
  for (const auto& method : kMethods) {
    if (call.method == method.name) {
      (this->*method.handle)(call, result);
      return;
    }
  }
  // "reload" among them: the helper cannot reload a running engine.
  result.notImplemented();
}

void VpnChannel::onPrepare(const channels::MethodCall&, const MethodResult& result) {
  parts_.helper.prepare([result](std::optional<StartFailure> failure) { answerFailure(result, failure); });
}

void VpnChannel::onStart(const channels::MethodCall& call, const MethodResult& result) {
  // A reason App sends along is not read.
  const QString config = textArgument(argumentsOf(call), "config", QString());
  // An absent, non-text or empty config is refused with code start_failed before the helper is
  // contacted.
  if (config.isEmpty()) {
    result.error("start_failed", "配置为空", nullptr);
    return;
  }
  parts_.helper.start(config,
                      [result](std::optional<StartFailure> failure) { answerFailure(result, failure); });
}

void VpnChannel::onStop(const channels::MethodCall&, const MethodResult& result) {
  // Only the ok flag reaches App; the helper's message is dropped.
  parts_.helper.stop([result](bool ok, const std::optional<QString>&) { result.success(ok); });
}

void VpnChannel::onAbortStart(const channels::MethodCall&, const MethodResult& result) {
  // App gets true at once; whether the helper accepted is only logged, as "accepted", the helper's
  // message, or "not accepted" when it gave none.
  parts_.helper.stopNow([log = parts_.log](bool ok, const std::optional<QString>& message) {
    log->write(QStringLiteral("abortStart: ") +
               (ok ? QStringLiteral("accepted") : message.value_or(QStringLiteral("not accepted"))));
  });
  result.success(true);
}

void VpnChannel::onStatusReport(const channels::MethodCall&, const MethodResult& result) {
  // The helper is captured by pointer so the nested callback can ask it again and read its watch's
  // last error.
  HelperClient* helper = &parts_.helper;
  helper->status([helper, result](HelperState state, const std::optional<QString>& phase) {
    auto map = statusMap(state, phase, helper->watch().lastError());
    // An unknown state gives no map, and App receives null.
    if (!map) {
      result.success(nullptr);
      return;
    }
    if (state != HelperState::connected) {
      result.success(*map);
      return;
    }
    // The second exchange only while connected: the active node.
    helper->currentProxy([result, map = std::move(*map)](const std::optional<QString>& current) mutable {
      if (const auto tag = activeTagOf(current)) map["activeTag"] = utf8(*tag);
      result.success(map);
    });
  });
}

void VpnChannel::onSwitchNode(const channels::MethodCall& call, const MethodResult& result) {
  // A missing tag sends an empty arg to the helper.
  const QString tag = textArgument(argumentsOf(call), "tag", QString());
  parts_.helper.run(
      {{"cmd", helper_verb::switchNode}, {"arg", utf8(tag)}}, kControlTimeoutSeconds,
      [result](const std::optional<QString>& outcome) { result.success(utf8(controlWord(outcome))); });
}

void VpnChannel::onSetMode(const channels::MethodCall& call, const MethodResult& result) {
  // The mode defaults to "rule" when it is absent or not text.
  const QString mode = textArgument(argumentsOf(call), "mode", QStringLiteral("rule"));
  parts_.helper.run(
      {{"cmd", helper_verb::setMode}, {"arg", utf8(mode)}}, kControlTimeoutSeconds,
      [result](const std::optional<QString>& outcome) { result.success(utf8(controlWord(outcome))); });
}

void VpnChannel::onStats(const channels::MethodCall&, const MethodResult& result) {
  parts_.helper.stats([result](const std::optional<QString>& text) { result.success(textOrNull(text)); });
}

void VpnChannel::onUrltest(const channels::MethodCall&, const MethodResult& result) {
  // Any outcome text, even an empty one, means the helper took the request.
  parts_.helper.run(
      {{"cmd", helper_verb::urltest}}, kControlTimeoutSeconds,
      [result](const std::optional<QString>& outcome) { result.success(outcome ? "ok" : "idle"); });
}

// Answers true whatever the helper replied, even with no outcome at all.
void VpnChannel::onUrltestCancel(const channels::MethodCall&, const MethodResult& result) {
  parts_.helper.run({{"cmd", helper_verb::urltestCancel}}, kControlTimeoutSeconds,
                    [result](const std::optional<QString>&) { result.success(true); });
}

void VpnChannel::onDelays(const channels::MethodCall&, const MethodResult& result) {
  parts_.helper.delays([result](const std::optional<QString>& text) { result.success(textOrNull(text)); });
}

void VpnChannel::onNeLog(const channels::MethodCall& call, const MethodResult& result) {
  // maxBytes defaults to kDefaultLogBytes when it is missing, not an integer, or beyond int64.
  parts_.helper.readKernelLog(integerArgument(argumentsOf(call), "maxBytes", kDefaultLogBytes),
                              [result](const QString& text) { result.success(utf8(text)); });
}

void VpnChannel::onEnvironmentReport(const channels::MethodCall&, const MethodResult& result) {
  parts_.helper.environmentReport([result](const QStringList& lines) {
    Value list = Value::array();
    for (const auto& line : lines) list.push_back(utf8(line));
    result.success(list);
  });
}

void VpnChannel::onHelperProbe(const channels::MethodCall&, const MethodResult& result) {
  parts_.check.helperProbe([result](const nlohmann::ordered_json& map) { result.success(map); });
}

void VpnChannel::onPhysicalProbe(const channels::MethodCall& call, const MethodResult& result) {
  // Non-object arguments reach the probe as null rather than as an empty map; a missing result
  // answers null.
  parts_.check.physicalProbe(
      call.arguments.is_object() ? call.arguments : Value(),
      [result](const std::optional<nlohmann::ordered_json>& map) { result.success(map ? *map : Value()); });
}

void VpnChannel::onDetectNetworkConflicts(const channels::MethodCall&, const MethodResult& result) {
  parts_.check.detectNetworkConflicts([result](const nlohmann::ordered_json& map) { result.success(map); });
}

void VpnChannel::onCurrentNetwork(const channels::MethodCall&, const MethodResult& result) {
  result.success(parts_.network.snapshot());
}

void VpnChannel::onDirectories(const channels::MethodCall&, const MethodResult& result) {
  result.success(directories());
}

void VpnChannel::onCorePath(const channels::MethodCall&, const MethodResult& result) {
  result.success(textOrNull(corePath()));
}

void VpnChannel::onAppVersion(const channels::MethodCall&, const MethodResult& result) {
  result.success(appVersion());
}

void VpnChannel::onReadCrashLog(const channels::MethodCall&, const MethodResult& result) {
  result.success("");
}

// Each call creates or restricts all three directories to mode 0700 and then returns their cleaned
// paths, e.g. support becomes ~/Library/Application Support/ followed by the bundle identifier.
Value VpnChannel::directories() const {
  const QString support =
      parts_.paths.resolve(u"~/Library/Application Support") + u'/' + QLatin1String(kBundleID);
  // Logs use the fixed folder name Movaro, not the bundle identifier.
  const QString logs = parts_.paths.resolve(u"~/Library") + QStringLiteral("/Logs/Movaro");
  const QString cache = parts_.paths.resolve(u"~/Library/Caches") + u'/' + QLatin1String(kBundleID);
  Value map = Value::object();
  for (const auto& [key, path] : {std::pair{"support", support}, {"logs", logs}, {"cache", cache}}) {
    makePrivateDirectory(path);
    map[key] = utf8(QDir::cleanPath(path));
  }
  return map;
}

// Without a bundled helper directory App gets null; otherwise CoreBinary::runnablePath receives
// the bundled movaro-core and the support bin directory.
std::optional<QString> VpnChannel::corePath() const {
  const auto helperDir = parts_.helper.brand().bundledHelperDir();
  if (!helperDir) return std::nullopt;
  const QString copyDir = parts_.paths.resolve(u"~/Library/Application Support") + u'/' +
                          QLatin1String(kBundleID) + QStringLiteral("/bin");
  return CoreBinary::runnablePath(*helperDir + QStringLiteral("/movaro-core"), copyDir, *parts_.log);
}

// A missing helper directory, an unopenable file, a read error or invalid UTF-8 each yield an
// empty identity rather than an error.
QString VpnChannel::kernelIdentity() const {
  const auto helperDir = parts_.helper.brand().bundledHelperDir();
  if (!helperDir) return {};
  QFile file(*helperDir + QStringLiteral("/BUILD_INFO"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return {};
  QStringDecoder decode(QStringDecoder::Utf8);
  const QString text = decode(bytes);
  if (decode.hasError()) return {};
  return kernelIdentityOf(text);
}

Value VpnChannel::appVersion() const { return appVersionOf(parts_.bundle.infoDictionary(), kernelIdentity()); }

QString VpnChannel::kernelIdentityOf(const QString& buildInfo) {
  // A later duplicate key overwrites an earlier one.
  std::map<QString, QString> pairs;
  for (const auto& line : buildInfo.split(u'\n', Qt::SkipEmptyParts)) {
    const auto eq = line.indexOf(u'=');
    // Only the first "=" splits; a line without a key or without a value is no pair.
    if (eq <= 0 || eq == line.size() - 1) continue;
    pairs[trimBlanks(QStringView(line).left(eq))] = trimBlanks(QStringView(line).mid(eq + 1));
  }
  QString version;
  // version wins over source_revision; e.g. version=v1 with go=g gives "movaro-core v1 (g)".
  if (const auto it = pairs.find(QStringLiteral("version")); it != pairs.end())
    version = it->second;
  else if (const auto rev = pairs.find(QStringLiteral("source_revision")); rev != pairs.end())
    version = rev->second;
  // A line such as "version=  " trims to empty and yields no identity, without falling back to
  // source_revision.
  if (version.isEmpty()) return {};
  QString identity = QStringLiteral("movaro-core ") + version;
  if (const auto go = pairs.find(QStringLiteral("go")); go != pairs.end())
    identity += QStringLiteral(" (") + go->second + u')';
  return identity;
}

Value VpnChannel::appVersionOf(const nlohmann::ordered_json& info, const QString& kernel) {
  // The start-up read these once and logged a value of the wrong type.
  const QString name = MainBundle::infoTextIn(info, "CFBundleShortVersionString").value_or(QString());
  // A missing build, or one that is not a plain decimal integer, reports code 0; e.g. "42" gives
  // 42 but "1.0.3" gives 0.
  const std::int64_t code =
      decimalInteger(MainBundle::infoTextIn(info, "CFBundleVersion").value_or(QString()).toStdString()).value_or(0);
  return Value{{"name", utf8(name)}, {"code", code}, {"kernel", utf8(kernel)}};
}

QString VpnChannel::controlWord(const std::optional<QString>& outcome) {
  // An empty outcome and a missing one both read as idle.
  if (!outcome || outcome->isEmpty()) return QStringLiteral("idle");
  return *outcome;
}

channels::ChannelError VpnChannel::channelError(const StartFailure& failure) {
  return channels::ChannelError(utf8(failure.code), utf8(failure.message), utf8(failure.detail));
}

std::optional<Value> VpnChannel::statusMap(HelperState state, const std::optional<QString>& phase,
                                           const QString& lastError) {
  const char* word = nullptr;
  switch (state) {
    // An unknown state produces no map at all.
    case HelperState::unknown: return std::nullopt;
    case HelperState::connected: word = "connected"; break;
    case HelperState::connecting: word = "connecting"; break;
    case HelperState::disconnecting: word = "disconnecting"; break;
    case HelperState::disconnected:
    // An unreachable helper is reported to App as disconnected.
    case HelperState::unreachable: word = "disconnected"; break;
  }
  // lastError is always present, empty when there is none; phase appears only when the helper gave
  // one.
  Value map{{"state", word}, {"lastError", utf8(lastError)}};
  if (phase) map["phase"] = utf8(*phase);
  return map;
}

std::optional<QString> VpnChannel::activeTagOf(const std::optional<QString>& currentProxy) {
  if (!currentProxy) return std::nullopt;
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object, so
  // no tag results.
  const auto json = nlohmann::json::parse(currentProxy->toStdString(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto now = json.find("now");
  // now must be a non-empty string, e.g. {"now":"A"} gives A while {"now":""} gives none.
  if (now == json.end() || !now->is_string() || now->get<std::string>().empty()) return std::nullopt;
  return fromUtf8(now->get<std::string>());
}

}  // namespace movaro::runner
