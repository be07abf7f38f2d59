// Compiled with the include path of the Kit layer by the
// kova_layer_wrong_way_include test. The public facade and the Kit's own
// headers are in reach; the session layer's internals are not, so the last
// include must fail to compile.
#include "kova/nonce.h"
#include "orvex/zizirazur.h"
#include "pki/crypto_util.h"

#include "cryptobox/handshakebox.h"
