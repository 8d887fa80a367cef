// The executable of the test bundles. Contents/Resources/behaviour says what it does: "stay" (the
// default) waits for a signal, "exit-now" ends at once, "exit-after-1s" ends after a second,
// "exit-2s-after-term" ends two seconds after SIGTERM (an application slow to quit),
// "word-then-quit" says it started and then quits normally at once, "word-then-crash" says it
// started and then is killed. A bundle with Contents/Resources/word gives its word as a new version
// does after an upgrade: "<build> <pid>" in the file that names, and " quit" added at a normal end.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string buildOf(const std::string& contents) {
  std::ifstream in(contents + "/Info.plist");
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  const auto key = plist.find("<key>CFBundleVersion</key>");
  if (key == std::string::npos) return "?";
  const auto open = plist.find("<string>", key);
  const auto close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return "?";
  return plist.substr(open + 8, close - open - 8);
}

// Written whole, as the application writes it: a reader never sees half a word.
void giveWord(const std::string& contents, const std::string& suffix) {
  std::string sign;
  std::ifstream words(contents + "/Resources/word");
  std::getline(words, sign);
  if (sign.empty()) return;
  const auto dir = sign.substr(0, sign.rfind('/'));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const auto tmp = sign + ".tmp" + std::to_string(::getpid());
  std::ofstream(tmp) << buildOf(contents) << ' ' << ::getpid() << suffix << '\n';
  std::rename(tmp.c_str(), sign.c_str());
}

}  // namespace

int main(int, char** argv) {
  std::string self = argv[0];
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return 2;
  const std::string contents = self.substr(0, slash) + "/..";
  std::string behaviour = "stay";
  std::ifstream(contents + "/Resources/behaviour") >> behaviour;
  if (behaviour == "exit-now") return 0;
  if (behaviour == "exit-after-1s") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
  }
  if (behaviour == "exit-2s-after-term") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    int signal = 0;
    ::sigwait(&term, &signal);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  giveWord(contents, "");
  if (behaviour == "word-then-quit") {
    giveWord(contents, " quit");
    return 0;
  }
  if (behaviour == "word-then-crash") ::raise(SIGKILL);  // no core file, and no normal end
  for (;;) ::pause();
}
