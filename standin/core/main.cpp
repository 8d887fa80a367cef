#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "usage: movaro-core <command> [options]\n"
    "\n"
    "Stand-in for the proxy engine. Commands:\n"
    "  --help    show this text\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs("movaro-core: no command given\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::fprintf(stderr, "movaro-core: unknown argument: %s\n", argv[1]);
  std::fputs("run 'movaro-core --help' for the list of commands\n", stderr);
  return 2;
}
