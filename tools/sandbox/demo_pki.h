#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace movaro::sandbox {

// The sandbox's own certificate authority and what it issues, as files in `dir`:
//   ca.pem, ca-key.pem (0600)             made once and kept, so a trusted CA stays trusted
//   server.pem, server-key.pem (0600)     for the given host names and addresses, made anew
//   signing/0.der, signing/1.der          a code-signing identity (leaf, then the CA), for
//                                          macsim's codesign; kept while it chains to the CA
//                                          and has at least 30 days to run
// Throws std::runtime_error when OpenSSL or the files fail.
void ensureAuthority(const std::filesystem::path& dir);
void issueServer(const std::filesystem::path& dir, const std::vector<std::string>& hosts);
void issueSigningIdentity(const std::filesystem::path& dir);

}  // namespace movaro::sandbox
