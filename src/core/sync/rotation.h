#pragma once
// Credential rotation: a new key and certificate well before the one in use expires. The request
// is stored before it is sent, so every attempt sends the same one until the controller's chain
// is verified and installed; the old credential is kept as long as the controller accepts it.

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/sync/transport.h"

namespace tavmin::core {

extern const base::Error ErrCredentialExpired;          // "credential expired"
extern const base::Error ErrRotationIdentityMismatch;   // "rotation identity mismatch"
extern const base::Error ErrRotationExpiryMismatch;     // "rotation expiry mismatch"
extern const base::Error ErrRotationChanged;            // "rotation changed"
extern const base::Error ErrInvalidCredentialOverlap;   // "invalid credential overlap"

// Whether a rotation should run at now: always while one is in progress; never after the
// credential expired (that is an error) or while the last one awaits confirmation or overlaps.
base::Result<bool> RotationDue(base::Time now, const Capsule& capsule);

base::Error Rotate(const base::Context& ctx, Repository& repository, RotationTransport& transport,
                   base::Time now);

}  // namespace tavmin::core
