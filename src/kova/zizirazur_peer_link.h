#pragma once

#include <string>

#include "kova/peer_link.h"
#include "orvex/zizirazur.h"

namespace orvex::kova {

// The Kit's session layer: a Zizirazur for the Kit's UID, owned here.
class ZizirazurPeerLink : public PeerLink {
 public:
  // Makes the Zizirazur (see its constructor for what it loads, registers
  // and throws); it is started by start().
  ZizirazurPeerLink(const std::string& uid, const std::string& password,
                    const std::string& configPath);

  const std::string& uid() const override;
  void attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) override;
  void removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) override;
  void send(const std::string& uid, const Values& payload, const ErrorHandler& onError) override;
  void sendTracked(const std::string& uid, const Values& payload, const ErrorHandler& onError,
                   const PutResult& onResult) override;
  std::string sign(const std::string& data) const override;
  bool verify(const std::string& data, const std::string& signature,
              const std::string& uid) const override;
  std::string signBytes(const std::string& data) const override;
  bool verifyBytes(const std::string& data, const std::string& signature,
                   const std::string& uid) const override;
  void start() override;
  void startFrom(const std::string& resumePoint) override;
  std::string resumePoint() const override;
  LinkStatus linkStatus() const override;
  void setLinkListener(LinkListener listener) override;
  void close() override;

 private:
  cryptobox::Zizirazur zizirazur_;
};

}  // namespace orvex::kova
