#pragma once

namespace movaro::macsim {

struct Invocation;

// /usr/bin/codesign over bundles: --sign, --verify, -d with --extract-certificates and -dvv. The
// signature is Contents/_CodeSignature/CodeResources: the identity's certificate chain and a digest
// of every other file, so any later change fails verification. Identities are DER chains in
// $MACSIM_ROOT/identities/<name>/0.der (leaf), 1.der, ...
int codesignMain(const Invocation& inv);

}  // namespace movaro::macsim
