/*
 * Implements the `MacUpdateSandbox` fixture. SetUp builds a temporary tree whose path holds a
 * blank and Chinese characters. In it go two self-signed Ed25519 signing identities for macsim, an
 * installed build-2 bundle, and the swap script generated from `SystemPaths` relocated into the
 * tree. Tests then make and zip further bundles and run macsim tools or the script with
 * MACSIM_ROOT set. They look at processes through /proc and collect exits with waitpid. TearDown
 * kills every pid that macsim's open logged, reaps the leftover children and deletes the tree, so
 * it relies on SetUp having set `root` and `macsimRoot`.
 */
#include "mac_update_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "platform/macos/macos_update_installer.h"
#include "platform/system_paths.h"
#include "bundle_id.h"

namespace movaro::testing {
namespace {

// Writes one self-signed certificate in DER form as 0.der: version value 2 (X.509 v3), serial 1,
// valid from now for 86400 seconds, with subject and issuer both set to the given CN.
void writeIdentity(const QString& dir, const QString& commonName) {
  QDir().mkpath(dir);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const auto cn = commonName.toUtf8();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  // Ed25519 signs without a separate digest, so the message digest passed is null.
  ASSERT_GT(X509_sign(cert, key, nullptr), 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  ASSERT_GT(len, 0);
  QFile out(dir + QStringLiteral("/0.der"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The bundle's own Info.plist template with this bundle's values.
QString plist(const QString& id, const QString& build, const QString& version) {
  QFile f(QStringLiteral(MOVARO_INFO_PLIST_TEMPLATE));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  auto text = QString::fromUtf8(f.readAll());
  // Each key is checked before it is replaced, so a key missing from the template is reported
  // instead of silently left unset.
  const auto set = [&text](const char* key, const QString& value) {
    // Group 1 holds the key and the opening string tag and group 2 the closing tag. Whatever text
    // lay between them is replaced by `value`.
    const QRegularExpression re(QStringLiteral("(<key>%1</key>\\s*<string>)[^<]*(</string>)").arg(QLatin1String(key)));
    EXPECT_TRUE(re.match(text).hasMatch()) << key;
    text.replace(re, QStringLiteral("\\1") + value + QStringLiteral("\\2"));
  };
  set("CFBundleExecutable", QStringLiteral("Movaro"));
  set("CFBundleIdentifier", id);
  set("CFBundleVersion", build);
  set("CFBundleShortVersionString", version);
  return text;
}

}  // namespace

void MacUpdateSandbox::SetUp() {
  // Applications that open starts detached come back to this process, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Auto-removal is off because the QTemporaryDir object dies when SetUp returns. TearDown deletes
  // the folder instead, through root's parent.
  QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/mvr-upd-XXXXXX"));
  tmp.setAutoRemove(false);
  ASSERT_TRUE(tmp.isValid());
  // The blank and Chinese characters in the path test the script's quoting.
  root = tmp.path() + QStringLiteral("/沐岚 更新");
  macsimRoot = root + QStringLiteral("/mac sim");
  apps = root + QStringLiteral("/Applications");
  stage = root + QStringLiteral("/home/Library/Caches/" MOVARO_BUNDLE_ID "/update-stage");
  logPath = root + QStringLiteral("/home/Library/Logs/Movaro/update-swap.log");
  resultPath = root + QStringLiteral("/home/Library/Logs/Movaro/update-swap.result");
  scriptPath = stage + QStringLiteral("/swap.sh");
  ASSERT_TRUE(QDir().mkpath(apps));
  ASSERT_TRUE(QDir().mkpath(stage));
  ASSERT_TRUE(QDir().mkpath(macsimRoot));
  writeIdentity(macsimRoot + QStringLiteral("/identities/Dev"), QStringLiteral("Developer ID Application: Movaro Dev"));
  writeIdentity(macsimRoot + QStringLiteral("/identities/Other"), QStringLiteral("Developer ID Application: Other"));
  // The default bundle: build 2, behaviour "stay", signed by Dev.
  target = makeBundle(apps, 2);
  exe = target + QStringLiteral("/Contents/MacOS/Movaro");
  const auto paths = SystemPaths::relocated(root, QStringLiteral(MACSIM_DIR));
  // Only the owner may read, write and run the script.
  writeText(scriptPath, macSwapScriptText(paths));
  ::chmod(QFile::encodeName(scriptPath).constData(), 0700);
}

void MacUpdateSandbox::TearDown() {
  // Each line of opened.log begins with a pid. Every such process is killed before the reaping
  // loop runs.
  QFile opened(macsimRoot + QStringLiteral("/opened.log"));
  if (opened.open(QIODevice::ReadOnly)) {
    for (const auto& line : QString::fromUtf8(opened.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
      const auto pid = line.section(u' ', 0, 0).toLongLong();
      if (pid > 0) ::kill(pid_t(pid), SIGKILL);
    }
  }
  // Reap what was opened (and reparented here) and anything else the tests started.
  for (int i = 0; i < 1000; ++i) {
    const auto pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0) break;
    if (pid == 0) ::usleep(10000);
  }
  // Skipped when SetUp failed before setting root.
  if (!root.isEmpty()) QDir(QFileInfo(root).path()).removeRecursively();
}

QString MacUpdateSandbox::makeBundle(const QString& dir, int build, const QString& behaviour, const QString& identity,
                                     const QString& bundleId, const QString& buildText) {
  const auto app = dir + QStringLiteral("/Movaro.app");
  EXPECT_TRUE(QDir().mkpath(app + QStringLiteral("/Contents/MacOS")));
  EXPECT_TRUE(QDir().mkpath(app + QStringLiteral("/Contents/Resources")));
  // buildText overrides the number in the plist. For example, build 3 with no buildText gives
  // CFBundleVersion "3" and version "0.2.3".
  const auto b = buildText.isEmpty() ? QString::number(build) : buildText;
  writeText(app + QStringLiteral("/Contents/Info.plist"), plist(bundleId, b, QStringLiteral("0.2.") + b));
  writeText(app + QStringLiteral("/Contents/Resources/behaviour"), behaviour);
  // Only bundles made after speaksTo is set get a word file.
  if (!speaksTo.isEmpty()) writeText(app + QStringLiteral("/Contents/Resources/word"), speaksTo);
  const auto exePath = app + QStringLiteral("/Contents/MacOS/Movaro");
  // The old executable is removed first, because QFile::copy does not overwrite an existing file.
  QFile::remove(exePath);
  EXPECT_TRUE(QFile::copy(QStringLiteral(FAKE_BUNDLE_APP), exePath));
  ::chmod(QFile::encodeName(exePath).constData(), 0755);
  // A relative symlink inside MacOS, so the bundle contains a link as well as files.
  QFile::link(QStringLiteral("Movaro"), app + QStringLiteral("/Contents/MacOS/movaro-link"));
  if (!identity.isEmpty()) {
    const auto r = tool(QStringLiteral("codesign"), {QStringLiteral("--force"), QStringLiteral("--deep"),
                                                     QStringLiteral("--sign"), identity, app});
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  }
  return app;
}

QString MacUpdateSandbox::zipBundle(const QString& bundle, const QString& zipName) {
  const auto zip = root + u'/' + zipName;
  // The old zip is removed so ditto always writes a fresh archive.
  QFile::remove(zip);
  const auto r = tool(QStringLiteral("ditto"), {QStringLiteral("-c"), QStringLiteral("-k"),
                                               QStringLiteral("--sequesterRsrc"), QStringLiteral("--keepParent"),
                                               bundle, zip});
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  const auto q = tool(QStringLiteral("xattr"),
                      {QStringLiteral("-w"), QStringLiteral("com.apple.quarantine"),
                       QStringLiteral("0083;675d1c2e;Movaro;"), zip});
  EXPECT_EQ(q.exitCode, 0) << q.output.toStdString();
  return zip;
}

// Output comes from both channels read after the end. A crash gives -1 in place of an exit code,
// and a run still going after 600000 ms (ten minutes) is killed and reported as -1 "did not
// finish".
Ran MacUpdateSandbox::runProgram(const QString& program, const QStringList& arguments) const {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("MACSIM_ROOT"), macsimRoot);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, arguments);
  // A generous guard against a hung run, not a timing check.
  if (!p.waitForFinished(600000)) {
    p.kill();
    p.waitForFinished();
    return {-1, QStringLiteral("did not finish")};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

Ran MacUpdateSandbox::tool(const QString& name, const QStringList& arguments) const {
  // Resolves the name inside MACSIM_DIR, so "codesign", "ditto", "xattr" and "open" are macsim's
  // tools rather than the system's.
  return runProgram(QStringLiteral(MACSIM_DIR) + u'/' + name, arguments);
}

Ran MacUpdateSandbox::script(const QStringList& arguments) const {
  return runProgram(QStringLiteral("/bin/bash"), QStringList{scriptPath} + arguments);
}

qint64 MacUpdateSandbox::startScript(const QStringList& arguments) const {
  // The detached start passes this process's environment on.
  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  return MacUpdateInstaller::defaultStartDetached(QStringLiteral("/bin/bash"), QStringList{scriptPath} + arguments);
}

// Gives the exit code after a normal end, or the negated signal for a killed process (SIGKILL
// gives -9). It gives -1 when waitpid fails, for example when the pid is not a child or was
// already reaped.
int MacUpdateSandbox::waitFor(qint64 pid) const {
  int status = 0;
  if (::waitpid(pid_t(pid), &status, 0) != pid_t(pid)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

qint64 MacUpdateSandbox::openApp(const QString& bundle) {
  const auto r = tool(QStringLiteral("open"), {bundle});
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  const auto lines = readText(macsimRoot + QStringLiteral("/opened.log")).split(u'\n', Qt::SkipEmptyParts);
  // The last line's first field is the newest start. When the log is empty the result is 0.
  return lines.isEmpty() ? 0 : lines.last().section(u' ', 0, 0).toLongLong();
}

std::vector<qint64> MacUpdateSandbox::runningExec(const QString& exePath) const {
  std::vector<qint64> pids;
  // Only numeric /proc entries are processes. Processes that vanish during the scan fail to open
  // and are skipped.
  for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const auto pid = entry.toLongLong(&ok);
    if (!ok) continue;
    QFile cmd(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
    if (!cmd.open(QIODevice::ReadOnly)) continue;
    // cmdline separates arguments with NUL bytes, and argv[0] must equal the path exactly.
    const auto argv0 = QString::fromUtf8(cmd.readAll().split('\0').value(0));
    if (argv0 == exePath && alive(pid)) pids.push_back(pid);
  }
  return pids;
}

bool MacUpdateSandbox::alive(qint64 pid) const {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const auto text = stat.readAll();
  const auto close = text.lastIndexOf(')');
  // /proc/<pid>/stat reads "pid (comm) state …". Searching for the last ')' copes with a command
  // name that holds spaces or parentheses. In "123 (Movaro) S …" the state 'S' sits two characters
  // after ')', and a 'Z' (zombie) counts as not alive.
  return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

QString MacUpdateSandbox::readText(const QString& path) const {
  QFile f(path);
  // A missing or unreadable file gives an empty string.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

void MacUpdateSandbox::writeText(const QString& path, const QString& text) const {
  // Parent folders are created first, and the file is truncated so shorter text leaves no old
  // tail.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

bool MacUpdateSandbox::exists(const QString& path) const {
  struct stat st {};
  // lstat rather than stat, so a dangling symlink still counts as existing.
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool MacUpdateSandbox::hasQuarantine(const QString& bundle) const {
  // Lists extended attributes recursively; the bundle counts as quarantined if the attribute
  // appears on any item inside it.
  const auto r = tool(QStringLiteral("xattr"), {QStringLiteral("-r"), QStringLiteral("-l"), bundle});
  return r.output.contains(QStringLiteral("com.apple.quarantine"));
}

QStringList MacUpdateSandbox::commonArgs() const {
  return {QStringLiteral("--target"), target, QStringLiteral("--stage"), stage, QStringLiteral("--log"), logPath};
}

}  // namespace movaro::testing
