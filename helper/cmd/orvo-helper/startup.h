#pragma once

namespace movaro::helper {

// The program: `-print-paths`, or the service in its start-up order. Returns the exit status.
int runHelper(int argc, char** argv);

}  // namespace movaro::helper
