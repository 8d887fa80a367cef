/*
 * Program entry: hands the arguments to runHelper and returns its status.
 */
#include "cmd/orvo-helper/startup.h"

int main(int argc, char** argv) {
  return movaro::helper::runHelper(argc, argv);
}
