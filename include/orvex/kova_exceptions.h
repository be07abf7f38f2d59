#pragma once

#include <string>

#include "orvex/exception.h"
#include "orvex/export.h"

// The failures of KovaKit that an application may want to tell apart by
// class. All derive from orvex::Exception; what() is the message given here.
namespace orvex::kova {

// The namespace's current group key has encrypted all the messages it may
// ("Nonces longer than 4 bytes not allowed. Key has now expired"). Nothing
// was sent; call KovaKit::rekey for the namespace and encrypt again.
// Also named Nonce::NonceExpiredException inside the library.
ORVEX_DECLARE_EXCEPTION(NonceExpiredException);

// A protected message whose key ID and nonce this Kit has already accepted
// ("Nonce has already been used."): a replay. Also named
// ReplayProtector::ReplayException inside the library.
ORVEX_DECLARE_EXCEPTION(ReplayException);

// A protected message whose nonce lies so far below the newest one seen
// under its key that the replay window can no longer tell whether it was
// seen ("Nonce is outside the range of the replay window."). Also named
// ReplayProtector::NonceOutsideReplayWindowException inside the library.
ORVEX_DECLARE_EXCEPTION(NonceOutsideReplayWindowException);

// KovaKit::preShareKey could not share the key: "Key: <key ID> does not
// exist in cache" when this Kit may not pass it on, "Whitelist forbids
// sharing of key: <key ID>." when the whitelist refuses the recipient. Also
// named KeySharer::KeySharingException inside the library.
ORVEX_DECLARE_EXCEPTION(KeySharingException);

// The holder of a group key refused to give it to this user: its whitelist
// does not admit this user for the key ("<holder> refused key <key ID>.").
// Asking again changes nothing until the holder's policy does.
ORVEX_DECLARE_EXCEPTION(KeyRefusedException);

// A wait for a group key that another user was asked for ran out of time
// ("Key not received within <n> ms."). The message it was needed for has
// not been consumed: it can be decrypted again later.
ORVEX_DECLARE_EXCEPTION(KeyWaitTimeoutException);

}  // namespace orvex::kova
