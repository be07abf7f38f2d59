#pragma once

#include <string>

#include "orvex/property_store.h"
#include "pki/credentials.h"

namespace orvex::cryptobox {

// The local identity of `uid` for the session layer. A stored identity (key
// store and both key files present) is loaded with `password`, and its
// errors (wrong password, damaged file) reach the caller: nothing is
// overwritten. Only when none of these files exists is the UID registered at
// the key server (with `password` as revocation password) and the new
// identity saved. A partly stored identity is refused with IOException
// "Stored identity of <uid> is incomplete (...); nothing was changed." so
// that, for instance, a key store shared by the certificate-exchange setting
// is never replaced. Throws BadConfigurationException when neither
// certificate exchange nor key lookup is enabled, and the key server
// client's errors.
// Whether any file of a stored identity of `uid` exists (see below).
bool hasStoredIdentity(const std::string& uid, const PropertyStore& settings);

// Revokes the registration of `uid` at the key server with its revocation
// password (the password it was registered with), then removes the files of
// its stored identity, which belong to the revoked certificate. Nothing is
// removed when the server refuses. The key server client's errors.
void revokeIdentity(const std::string& uid, const std::string& password,
                    const PropertyStore& settings);

// Seals the stored identity of `uid` under `newPassword` instead of
// `oldPassword` (whose errors, as for loading, reach the caller). The
// previous files are kept beside the new ones ("<file>.old") until all are
// written, and put back when writing fails. The revocation password at the
// key server does not change.
void changeIdentityPassword(const std::string& uid, const std::string& oldPassword,
                            const std::string& newPassword, const PropertyStore& settings);

Credentials loadOrRegisterIdentity(const std::string& uid, const std::string& password,
                                   const PropertyStore& settings);

}  // namespace orvex::cryptobox
