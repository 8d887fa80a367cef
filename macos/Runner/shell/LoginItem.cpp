/*
 * Manages launch at login as a per-user launch agent file plus launchctl queries. The agent's
 * property list is built with libplist and written atomically through QSaveFile. Each launchctl
 * run goes through the CommandRunner and a scheduler timer, and a shared Run record makes sure it
 * answers once. Weak copies of alive_ drop answers after the LoginItem is gone. setEnabled changes
 * the file, and for on also runs launchctl enable, then answers through isEnabled, so the reported
 * state is read back rather than assumed.
 */
#include "LoginItem.h"

#include <plist/plist.h>
#include <sys/statvfs.h>

#include <QFile>
#include <QSaveFile>
#include <filesystem>
#include <system_error>

#include "CommandRunner.h"
#include "PlistFile.h"
#include "RunnerLog.h"
#include "core/async/scheduler.h"

namespace movaro::runner {
namespace {

// The new node belongs to the caller until it is put into a container.
plist_t textNode(const QString& text) { return plist_new_string(text.toUtf8().constData()); }

// None for a null node, a non-string node or a missing buffer; the reported length is used, so the
// text is not cut at an embedded terminator.
std::optional<QString> textOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return QString::fromUtf8(text, static_cast<qsizetype>(length));
}

}  // namespace

std::optional<bool> volumeIsReadOnly(const QString& path) {
  // Zero-initialised; if statvfs fails (missing path, no access) the answer is none rather than a
  // guess.
  struct statvfs info {};
  if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

LoginItem::LoginItem(Setup setup) : setup_(std::move(setup)), alive_(std::make_shared<bool>(true)) {}

LoginItem::~LoginItem() = default;

QString LoginItem::plistPath() const {
  return setup_.paths.resolve(QStringLiteral("~/Library/LaunchAgents/%1.plist").arg(QLatin1String(kLabel)));
}

// The graphical login domain of the user, e.g. uid 501 gives "gui/501".
QString LoginItem::domain() const { return QStringLiteral("gui/%1").arg(setup_.uid); }

QByteArray LoginItem::plistContents(const QString& appPath) {
  PlistHolder dict(plist_new_dict());
  // Nodes set into a dictionary or appended to an array become the container's, so only the root
  // is held by PlistHolder.
  plist_dict_set_item(dict.get(), "Label", plist_new_string(kLabel));
  plist_t arguments = plist_new_array();
  // The agent runs /usr/bin/open in the background (-g) on the bundle (-a) and passes --tray to
  // it; refreshPathIfNeeded expects --tray as the last argument.
  for (const QString& a : {QStringLiteral("/usr/bin/open"), QStringLiteral("-g"), QStringLiteral("-a"), appPath,
                           QStringLiteral("--args"), QStringLiteral("--tray")})
    plist_array_append_item(arguments, textNode(a));
  plist_dict_set_item(dict.get(), "ProgramArguments", arguments);
  plist_dict_set_item(dict.get(), "RunAtLoad", plist_new_bool(1));
  // Aqua limits the agent to the graphical login session.
  plist_dict_set_item(dict.get(), "LimitLoadToSessionType", plist_new_string("Aqua"));
  plist_t bundles = plist_new_array();
  plist_array_append_item(bundles, plist_new_string(kBundleId));
  plist_dict_set_item(dict.get(), "AssociatedBundleIdentifiers", bundles);
  plist_dict_set_item(dict.get(), "ProcessType", plist_new_string("Interactive"));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  // A failed serialisation returns an empty array, which write treats as a failure.
  if (!xml) return {};
  QByteArray out(xml, static_cast<qsizetype>(length));
  plist_to_xml_free(xml);
  return out;
}

std::optional<QString> LoginItem::unstableLocationReason() const {
  // The translocation check is a plain path test made before any filesystem call.
  if (setup_.bundlePath.contains(QLatin1String("/AppTranslocation/")))
    return QStringLiteral("App 运行在随机只读路径里");
  // A volume whose state cannot be told (none) counts as writable, so enabling goes ahead.
  if (setup_.volumeReadOnly && setup_.volumeReadOnly(setup_.bundlePath).value_or(false))
    return QStringLiteral("App 运行在只读卷上");
  return std::nullopt;
}

// Each line is trimmed of spaces and tabs and must start with the quoted label. With label L,
// `\t"L" => disabled` gives true and `"L" => enabled` gives false. The first matching line
// decides, and no match means not disabled.
bool LoginItem::parseDisabled(const QString& output, const QString& label) {
  const QString quoted = u'"' + label + u'"';
  for (QStringView line : QStringView(output).split(u'\n', Qt::SkipEmptyParts)) {
    while (!line.isEmpty() && (line.front() == u' ' || line.front() == u'\t')) line = line.mid(1);
    while (!line.isEmpty() && (line.back() == u' ' || line.back() == u'\t')) line.chop(1);
    if (!line.startsWith(quoted)) continue;
    // A matching line ending in either "disabled" or "true" counts as switched off.
    return line.endsWith(u"disabled") || line.endsWith(u"true");
  }
  return false;
}

std::optional<LoginItem::Agent> LoginItem::readAgent() const {
  const PlistHolder holder = readPlistDictionary(plistPath());
  // A missing or unreadable file gives none. A dictionary without a Label gives an agent with no
  // label, which callers treat as not ours.
  if (!holder) return std::nullopt;
  const auto root = static_cast<plist_t>(holder.get());
  Agent agent;
  agent.label = textOf(plist_dict_get_item(root, "Label"));
  const plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
  if (arguments && plist_get_node_type(arguments) == PLIST_ARRAY) {
    QStringList texts;
    bool allTexts = true;
    // Stops at the first element that is not a string; programArguments then stays empty, so
    // refreshPathIfNeeded rewrites the file.
    for (uint32_t i = 0; i < plist_array_get_size(arguments) && allTexts; ++i) {
      const auto text = textOf(plist_array_get_item(arguments, i));
      if (text) texts.append(*text);
      else allTexts = false;
    }
    if (allTexts) agent.programArguments = texts;
  }
  return agent;
}

bool LoginItem::write(const QString& appPath) {
  const auto fail = [this](const QString& why) {
    if (setup_.log) setup_.log->write(QStringLiteral("写登录自启 plist 失败:%1").arg(why));
    return false;
  };
  const QString path = plistPath();
  std::error_code error;
  // Creates everything before the last '/' (the LaunchAgents directory) if needed; a directory
  // that already exists is not an error.
  std::filesystem::create_directories(QFile::encodeName(path.section(u'/', 0, -2)).toStdString(), error);
  if (error) return fail(QString::fromStdString(error.message()));
  const QByteArray xml = plistContents(appPath);
  if (xml.isEmpty()) return fail(QStringLiteral("the property list could not be serialised"));
  // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
  // earlier agent file as it was. Permissions are then set to 0644.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size() || !file.commit())
    return fail(file.errorString());
  // A failure here leaves a working agent behind; it is not worth refusing the item for.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                  QFileDevice::ReadOther);
  return true;
}

void LoginItem::launchctl(const QStringList& arguments, std::function<void(std::optional<QString>)> answer) {
  // One answer per run: the tool's end or the limit, whichever comes first.
  struct Run {
    // The caller's answer, wrapped so it is skipped once this LoginItem is destroyed.
    std::function<void(std::optional<QString>)> answer;
    std::function<void()> stop;
    Timer limit;
    bool answered = false;
    void finish(std::optional<QString> output) {
      if (answered) return;
      answered = true;
      limit.cancel();
      // Moved out before the call, so the record lets go of the caller's captures.
      auto deliver = std::move(answer);
      deliver(std::move(output));
    }
  };
  auto run = std::make_shared<Run>();
  std::weak_ptr<bool> alive = alive_;
  run->answer = [alive, answer = std::move(answer)](std::optional<QString> output) {
    if (!alive.expired()) answer(std::move(output));
  };
  run->stop = setup_.runner->runStoppable(
      QStringLiteral("launchctl"), arguments, {}, [run](CommandResult result) {
        // A run that could not start answers none; otherwise its standard output, whatever the
        // exit status.
        if (!result.started) return run->finish(std::nullopt);
        run->finish(QString::fromUtf8(result.standardOutput));
      });
  // The runner answered synchronously, so no timer is needed.
  if (run->answered) return;
  // The timer holds the Run only weakly, while the runner's callback holds it strongly, so the
  // record lives as long as the run can still answer.
  run->limit = setup_.scheduler->singleShot(kLaunchctlLimit, [weak = std::weak_ptr<Run>(run)] {
    const auto r = weak.lock();
    if (!r) return;
    // The tool is stopped before none is answered, so a late exit finds the run already answered.
    if (r->stop) r->stop();
    r->finish(std::nullopt);
  });
}

void LoginItem::isDisabledByUser(std::function<void(bool)> answer) {
  launchctl({QStringLiteral("print-disabled"), domain()}, [answer = std::move(answer)](std::optional<QString> output) {
    // No output, because the tool did not start or timed out, counts as not disabled.
    answer(output && parseDisabled(*output, QLatin1String(kLabel)));
  });
}

void LoginItem::isEnabled(std::function<void(bool)> answer) {
  const auto agent = readAgent();
  // A missing file, or one with another label, answers false at once without running launchctl.
  if (!agent || agent->label != QLatin1String(kLabel)) return answer(false);
  // Enabled means the file is ours and the user has not switched it off.
  isDisabledByUser([answer = std::move(answer)](bool disabled) { answer(!disabled); });
}

void LoginItem::setEnabled(bool on, std::function<void(bool)> answer) {
  if (!on) {
    std::error_code error;
    // Removing a file that does not exist is no error; other failures are only logged, and the
    // state is read back either way.
    std::filesystem::remove(QFile::encodeName(plistPath()).toStdString(), error);
    if (error && setup_.log)
      setup_.log->write(QStringLiteral("删除登录自启 plist 失败:%1").arg(QString::fromStdString(error.message())));
    return isEnabled(std::move(answer));
  }
  // Nothing is written while the bundle sits in a translocated or read-only place; the answer
  // reports the unchanged state.
  if (const auto reason = unstableLocationReason()) {
    if (setup_.log) setup_.log->write(QStringLiteral("登录自启没打开:%1(先把 App 拖进「应用程序」)").arg(*reason));
    return isEnabled(std::move(answer));
  }
  if (!write(setup_.bundlePath)) return isEnabled(std::move(answer));
  // Lifts an earlier switch-off by the user in the system's settings.
  // (launchctl answers only while this object lives.)
  launchctl({QStringLiteral("enable"), domain() + u'/' + QLatin1String(kLabel)},
            [this, answer = std::move(answer)](std::optional<QString>) mutable { isEnabled(std::move(answer)); });
}

void LoginItem::refreshPathIfNeeded() {
  // Never rewrites from an unstable location, whose path would soon be stale again.
  if (unstableLocationReason()) return;
  const auto agent = readAgent();
  if (!agent || agent->label != QLatin1String(kLabel)) return;
  const auto& arguments = agent->programArguments;
  // Up to date when the current bundle path is among the arguments and --tray is last. After the
  // application moves, the old path fails the first test and the file is rewritten.
  if (arguments.contains(setup_.bundlePath) && !arguments.isEmpty() && arguments.last() == u"--tray") return;
  write(setup_.bundlePath);
}

}  // namespace movaro::runner
