#pragma once
// The signed messages of this build's security framework: an embedded provisioning profile is an
// attached CMS SignedData (OpenSSL 3) whose content the platform hands back with the verdict on
// its first signer, and the leaf certificate of a code signature, as the signing information names
// it. A signer is valid when its signature holds and its certificate chains to the platform's
// anchor "/System/Library/Security/sim-anchor.pem" (codesign.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sim/codesign.h"

namespace tavmin::sim::cms {

struct SignedMessage {
  std::string content;
  bool has_signer = false;
  bool signer_valid = false;  // the signature holds and the first signer chains to the anchor
};

// An attached SignedData in DER. Bytes that are not one, or that carry no content, are an error.
base::Result<SignedMessage> Decode(std::string_view der);

// An attached SignedData of content, signed by identity with its chain (mints profiles).
base::Result<std::string> Sign(const codesign::Identity& identity, std::string_view content);

// The DER of the signing (leaf) certificate of code's signature; an error for ad-hoc or unsigned
// code. The signature itself is not judged here.
base::Result<std::string> LeafCertificate(const codesign::StaticCode& code);

}  // namespace tavmin::sim::cms
