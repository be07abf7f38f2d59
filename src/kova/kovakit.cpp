/*
 * Wraps the Kit's implementation behind a stable public class: the constructor loads and audits
 * the configuration and builds an Impl that makes its ZizirazurPeerLink session layer through a
 * factory, and every instance method forwards to that Impl via impl(). The identity functions are
 * static and go straight to Zizirazur, so they need no running Kit.
 */
#include "orvex/kovakit.h"

#include "kova/configuration_audit.h"
#include "kova/kovakit_impl.h"
#include "kova/zizirazur_peer_link.h"
#include "orvex/zizirazur.h"

namespace orvex::kova {

const std::string KovaKit::DEFAULT_CONFIGURATION = "default.config";

namespace {

// If the audit throws, the Impl is never built, so no state file is read and no session layer is
// made.
PropertyStore loadConfiguration(const std::string& path) {
  PropertyStore store = PropertyStore::load(path);
  auditConfiguration(store);
  return store;
}

}  // namespace

// The factory captures the arguments by reference, which holds only because Impl calls it inside
// its own constructor, while this constructor is still running.
KovaKit::KovaKit(const std::string& uid, const std::string& password, const Whitelist& whitelist,
                 const std::string& configPath)
    : impl_(std::make_unique<Impl>(
          loadConfiguration(configPath),
          [&] { return std::make_unique<ZizirazurPeerLink>(uid, password, configPath); },
          whitelist)) {}

bool KovaKit::hasIdentity(const std::string& uid, const std::string& configPath) {
  return cryptobox::Zizirazur::hasIdentity(uid, configPath);
}

void KovaKit::revokeIdentity(const std::string& uid, const std::string& password,
                             const std::string& configPath) {
  cryptobox::Zizirazur::revokeIdentity(uid, password, configPath);
}

void KovaKit::changePassword(const std::string& uid, const std::string& oldPassword,
                             const std::string& newPassword, const std::string& configPath) {
  cryptobox::Zizirazur::changePassword(uid, oldPassword, newPassword, configPath);
}

// A moved-from Kit keeps a null impl_, which impl() turns into an IllegalStateException on any
// later call.
KovaKit::KovaKit(KovaKit&&) noexcept = default;
KovaKit& KovaKit::operator=(KovaKit&&) noexcept = default;
// Defined here, where Impl is a complete type; Impl's destructor closes the Kit and joins its
// worker threads, so this can wait for running tasks.
KovaKit::~KovaKit() = default;

KovaKit::Impl& KovaKit::impl() const {
  if (!impl_) throw IllegalStateException("KovaKit has been moved.");
  return *impl_;
}

std::string KovaKit::encryptMessage(const Message& message, const std::string& ns) {
  return impl().encryptMessage(message, ns);
}

void KovaKit::encryptMessage(const Message& message, const std::string& ns,
                             const EncryptSuccess& onSuccess, const Failure& onError) {
  impl().encryptMessage(message, ns, onSuccess, onError);
}

// When automatic query is on, this blocks while a missing key is fetched from the sender, up to
// the configured automatic-query timeout.
Message KovaKit::decryptMessage(const std::string& text) { return impl().decryptMessage(text); }

void KovaKit::decryptMessage(const std::string& text, const DecryptSuccess& onSuccess,
                             const Failure& onError) {
  impl().decryptMessage(text, onSuccess, onError);
}

void KovaKit::preShareKey(const std::string& uid, const std::string& keyID) {
  impl().preShareKey(uid, keyID);
}

// Returns at once when the key from uid is already held; a timeout of zero or less gives the wait
// no deadline.
void KovaKit::queryForKey(const std::string& uid, const std::string& keyID, int timeout) {
  impl().queryForKey(uid, keyID, timeout);
}

void KovaKit::rekey(const std::string& ns) { impl().rekey(ns); }

std::string KovaKit::currentKeyID(const std::string& ns) { return impl().currentKeyID(ns); }

std::vector<std::string> KovaKit::namespaces() const { return impl().namespaces(); }

void KovaKit::forgetNamespace(const std::string& ns) { impl().forgetNamespace(ns); }

LinkStatus KovaKit::linkStatus() const { return impl().linkStatus(); }

void KovaKit::setLinkListener(LinkListener listener) { impl().setLinkListener(std::move(listener)); }

void KovaKit::resetReplayProtector() { impl().resetReplayProtector(); }

void KovaKit::resetReplayProtector(const std::string& ns) { impl().resetReplayProtector(ns); }

void KovaKit::load(std::istream& in, const std::string& password) { impl().load(in, password); }

void KovaKit::save(std::ostream& out, const std::string& password) const {
  impl().save(out, password);
}

void KovaKit::close() { impl().close(); }

const std::string& KovaKit::getUID() const { return impl().getUID(); }

}  // namespace orvex::kova
