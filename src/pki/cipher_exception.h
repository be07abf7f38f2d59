#pragma once

#include "orvex/exception.h"

namespace orvex::cryptobox {

// A failure of the certificate, key-store and PEM/DER code: input that does
// not decode, or an OpenSSL operation that did not succeed.
ORVEX_DECLARE_EXCEPTION(CipherException);

}  // namespace orvex::cryptobox
