// The executable of the test bundles. Contents/Resources/behaviour says what it does: "stay" (the
// default) waits for a signal, "exit-now" ends at once, "exit-after-1s" ends after a second,
// "exit-2s-after-term" ends two seconds after SIGTERM (an application slow to quit).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int, char** argv) {
  std::string self = argv[0];
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return 2;
  std::string behaviour = "stay";
  std::ifstream(self.substr(0, slash) + "/../Resources/behaviour") >> behaviour;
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
  for (;;) ::pause();
}
