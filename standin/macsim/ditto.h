#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/bin/ditto -x -k <zip> <dest> and -c -k [--sequesterRsrc] [--keepParent] <src> <zip>: zip
// archives with links and modes kept; an archive's quarantine mark goes to every extracted file.
int dittoMain(const Invocation& inv);

}  // namespace movaro::macsim
