// Sending through the session layer: automatic handshakes, long-term keys,
// time limits, closing and the persisted state, against the reference key
// server and message service.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "cryptobox/zizirazur_impl.h"
#include "integration/zizirazur_fixture.h"
#include "orvex/log.h"
#include "orvex/text.h"
#include "support/errors.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;
using orvex::cryptobox::EphemeralSymKey;
using orvex::cryptobox::Zizirazur;
using orvex::outbox::Inbox;

// The payloads that reach `uid` at the service, seen on a link of its own.
class Observer {
 public:
  Observer(unsigned short port, const std::string& uid) : link_(port) { link_.subscribe(uid); }
  // The next payload put to the UID (answers of the service are skipped).
  std::optional<Values> next(std::chrono::milliseconds limit = 10s) {
    while (auto received = link_.receive(limit)) {
      Values payload;
      if (received->record.getValues("payload", payload)) return payload;
    }
    return std::nullopt;
  }

 private:
  RawLink link_;
};

class ZizirazurSession : public ZizirazurTest {
 protected:
  void SetUp() override {
    ZizirazurTest::SetUp();
    alice = newUid();
    bob = newUid();
  }
  std::string alice;
  std::string bob;
  Errors errors;
};

TEST_F(ZizirazurSession, PutShakesHandsWhenNeededAndRekeysWhenTheKeyIsUsedUp) {
  Inbound received;
  auto a = open(alice, "alice", {.keyValidity = 2});
  auto b = open(bob, "bob");
  b->attachInbox(received.inbox());
  Observer seen(relay_->port(), bob);
  startAll({a.get(), b.get()});

  std::vector<Values> wire;
  for (int i = 1; i <= 3; ++i) {
    a->put(bob, text("payload " + std::to_string(i)), Values::init("subject", "s"), Inbox::NO_INBOX,
           errors.callback());
    ASSERT_TRUE(received.await(i)) << "payload " << i;
  }
  for (std::optional<Values> payload; (payload = seen.next(500ms));) wire.push_back(*payload);
  ASSERT_EQ(wire.size(), 5u);
  // HS1 proposing the configured validity, then the payload under its key;
  // the second payload uses the key's last use, so the third needs a new one.
  EXPECT_EQ(wire[0].getString("ACTION"), "HS1");
  EXPECT_EQ(wire[0].getString("KEY_VALIDITY"), "2");
  EXPECT_EQ(wire[1].getString("VERSION"), "0.2.0");
  EXPECT_EQ(wire[1].getString("KEY_ID"), wire[0].getString("KEY_ID"));
  EXPECT_FALSE(wire[1].containsKey("LONG_TERM_KEY"));
  EXPECT_EQ(wire[2].getString("KEY_ID"), wire[0].getString("KEY_ID"));
  EXPECT_EQ(wire[3].getString("ACTION"), "HS1");
  EXPECT_NE(wire[3].getString("KEY_ID"), wire[0].getString("KEY_ID"));
  EXPECT_EQ(wire[4].getString("KEY_ID"), wire[3].getString("KEY_ID"));

  EXPECT_EQ(received.texts(), (std::vector<std::string>{"payload 1", "payload 2", "payload 3"}));
  for (const Values& metadata : received.metadata()) {
    EXPECT_EQ(metadata.getString("from"), alice);
    EXPECT_EQ(metadata.getString("subject"), "s");  // the put's options travel along
  }
  EXPECT_TRUE(errors.messages().empty());
}

TEST_F(ZizirazurSession, WithoutRekeyingAPutNeedsAHandshakeFirst) {
  Inbound received;
  auto a = open(alice, "alice", {.automaticRekeying = false});
  auto b = open(bob, "bob");
  b->attachInbox(received.inbox());
  Observer seen(relay_->port(), bob);
  startAll({a.get(), b.get()});

  a->put(bob, text("too early"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(errors.await(1));
  EXPECT_EQ(errors.messages()[0], "No key in cache, please shake hands with user.");
  // Nothing left: the next thing Bob's address sees is the long-term send.
  a->putUsingLongTermKeys(bob, text("long term"), Values(), Inbox::NO_INBOX, errors.callback());
  const std::optional<Values> first = seen.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->getString("LONG_TERM_KEY"), "LONG_TERM_KEY");
  ASSERT_TRUE(received.await(1));
  EXPECT_EQ(received.texts(), std::vector<std::string>{"long term"});

  std::promise<EphemeralSymKey> agreed;
  const std::string keyID =
      a->shakeHands(bob, 3, [&](const EphemeralSymKey& key) { agreed.set_value(key); });
  auto future = agreed.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  const EphemeralSymKey key = future.get();
  EXPECT_EQ(key.getKeyID(), keyID);
  EXPECT_EQ(key.usesLeftForEncryption(), 3);
  EXPECT_EQ(key.usesLeftForDecryption(alice), 4);  // owner: Alice

  a->put(bob, text("now"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(received.await(2));
  EXPECT_EQ(received.texts()[1], "now");
  EXPECT_EQ(errors.messages().size(), 1u);
}

// A responder cannot know that the initiator holds the key it agreed (its
// HS1 may be a replay): it sends under it only once the initiator has used
// it, and otherwise shakes hands itself.
TEST_F(ZizirazurSession, TheResponderSendsUnderAKeyOnceTheInitiatorUsedIt) {
  Inbound atAlice;
  Inbound atBob;
  auto a = open(alice, "alice");  // validity 10 for automatic handshakes
  auto b = open(bob, "bob");
  a->attachInbox(atAlice.inbox());
  b->attachInbox(atBob.inbox());
  Observer seen(relay_->port(), alice);
  startAll({a.get(), b.get()});

  std::promise<EphemeralSymKey> agreed;
  const std::string keyID =
      a->shakeHands(bob, 5, [&](const EphemeralSymKey& key) { agreed.set_value(key); });
  auto future = agreed.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(seen.next().has_value());  // Bob's HS2

  b->put(alice, text("from bob"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(atAlice.await(1));
  const std::optional<Values> first = seen.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->getString("ACTION"), "HS1");  // Bob's own handshake
  EXPECT_NE(first->getString("KEY_ID"), keyID);

  const std::optional<Values> payload = seen.next();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->getString("KEY_ID"), first->getString("KEY_ID"));
  EXPECT_EQ(atAlice.texts(), std::vector<std::string>{"from bob"});
  // Alice's key serves her own sends as before.
  a->put(bob, text("from alice"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(atBob.await(1));
  EXPECT_TRUE(errors.messages().empty());
}

TEST_F(ZizirazurSession, HandshakeWithASilentPeerTimesOut) {
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 300});
  open(bob, "bob");  // registered, never started: nobody answers
  a->start();
  LogCapture capture;
  a->put(bob, text("unanswered"), Values(), Inbox::NO_INBOX, errors.callback());
  a->shakeHands(bob, 4, [](const EphemeralSymKey&) { ADD_FAILURE() << "no key was agreed"; });
  ASSERT_TRUE(errors.await(1));
  EXPECT_EQ(errors.messages()[0], "Handshake timed out.");
  // The callback form logs its time-out (its wait began a little later).
  EXPECT_TRUE(awaitLogged(capture, "Handshake timed out."));
}

// A send whose key is held waits for nothing, so it does not queue behind
// sends that wait for their handshakes, even when those hold every send
// thread of the session layer.
TEST_F(ZizirazurSession, ASendWhoseKeyIsHeldDoesNotQueueBehindWaitingSends) {
  Inbound received;
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 60000});
  auto b = open(bob, "bob");
  const std::string carol = newUid();
  open(carol, "carol");  // registered, never started: nobody answers
  b->attachInbox(received.inbox());
  startAll({a.get(), b.get()});
  // The first long-term send looks Bob's key up; it is held from then on.
  a->putUsingLongTermKeys(bob, text("first"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(received.await(1));
  for (std::size_t i = 0; i < Zizirazur::Impl::MAX_SEND_THREADS + 4; ++i) {
    a->put(carol, text("waits"), Values(), Inbox::NO_INBOX, errors.callback());
  }
  a->putUsingLongTermKeys(bob, text("second"), Values(), Inbox::NO_INBOX, errors.callback());
  EXPECT_TRUE(received.await(2, 10s));
  EXPECT_EQ(received.texts().back(), "second");
  a->close();
}

// Threads of this process: one entry each in /proc/self/task.
long threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<long>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// A handshake started with a callback waits for its answer without holding
// a thread: the key's arrival or a timer ends the wait.
TEST_F(ZizirazurSession, HandshakesWaitingForTheirAnswerHoldNoThread) {
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 60000});
  open(bob, "bob");  // registered, never started: nobody answers
  Observer atBob(relay_->port(), bob);
  startAll({a.get()});
  const auto unanswered = [](const EphemeralSymKey&) { ADD_FAILURE() << "no key was agreed"; };
  a->shakeHands(bob, 3, unanswered);
  ASSERT_TRUE(atBob.next().has_value());
  const long before = threadCount();
  ASSERT_GT(before, 0);
  constexpr int WAITS = 40;
  for (int i = 0; i < WAITS; ++i) a->shakeHands(bob, 3, unanswered);
  for (int i = 0; i < WAITS; ++i) ASSERT_TRUE(atBob.next().has_value());
  EXPECT_LE(threadCount(), before + 2);
  LogCapture capture;
  a->close();
  EXPECT_TRUE(awaitLogged(capture, "Handshake interrupted."));
}

// Session-layer identities are UIDs: a send to a tag or another name is
// refused on the calling thread instead of waiting out the time limit.
TEST_F(ZizirazurSession, SendsToWhatIsNotAUIDAreRefusedAtOnce) {
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 60000});
  startAll({a.get()});
  for (const std::string& to : {std::string("#name"), std::string("alice"), bob + "x"}) {
    SCOPED_TRACE(to);
    std::vector<std::string> refused;
    const auto onError = [&](const orvex::Exception& e) {
      EXPECT_NE(dynamic_cast<const orvex::IllegalArgumentException*>(&e), nullptr);
      refused.push_back(e.what());
    };
    a->put(to, text("never"), Values(), Inbox::NO_INBOX, onError);
    a->putUsingLongTermKeys(to, text("never"), Values(), Inbox::NO_INBOX, onError);
    ASSERT_EQ(refused.size(), 2u);  // reported before the calls returned
    EXPECT_EQ(refused[0], refused[1]);
    EXPECT_NE(refused[0].find("Cannot send to " + to + " through the session layer"),
              std::string::npos)
        << refused[0];
    EXPECT_EQ(errorOf<orvex::IllegalArgumentException>([&] { a->shakeHands(to, 3); }), refused[0]);
  }
}

TEST_F(ZizirazurSession, CloseEndsWaitingSendsAndReceivesPromptly) {
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 60000});
  open(bob, "bob");  // silent
  Observer atBob(relay_->port(), bob);
  Observer atAlice(relay_->port(), alice);
  startAll({a.get()});
  for (int i = 0; i < 5; ++i) {
    a->put(bob, text("waits"), Values(), Inbox::NO_INBOX, errors.callback());
  }
  a->shakeHands(bob, 3, [](const EphemeralSymKey&) { ADD_FAILURE() << "no key was agreed"; });
  // Each send waits once its HS1 is out.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(atBob.next().has_value());
  // Payloads under key IDs no handshake agreed: Alice's receive path waits.
  RawLink peer(relay_->port());
  for (int i = 0; i < 5; ++i) {
    Values payload;
    payload["CIPHER_TEXT"] = orvex::util::base64::encode(std::string(64, 'c'));
    payload["VERSION"] = "0.2.0";
    payload["KEY_ID"] = "Wait" + std::to_string(i);  // a valid key ID no one agreed
    Values command = RawLink::putCommand(alice, payload, "seq" + std::to_string(i));
    command["from"] = bob;
    peer.send(command);
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(atAlice.next().has_value());
  EXPECT_EQ(errorOf<orvex::IllegalStateException>([&] { a->start(); }),
            "Zizirazur already started.");

  const auto started = std::chrono::steady_clock::now();
  a->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(errors.await(5, 0ms));
  for (const std::string& message : errors.messages()) {
    EXPECT_EQ(message, "The session layer is closed.");
  }
  // Closed is closed: sends report it, starts and handshakes throw it.
  a->put(bob, text("late"), Values(), Inbox::NO_INBOX, errors.callback());
  EXPECT_EQ(errors.messages().back(), "Zizirazur is closed.");
  EXPECT_EQ(errorOf<orvex::IllegalStateException>([&] { a->shakeHands(bob, 1); }),
            "Zizirazur is closed.");
  a.reset();
}

TEST_F(ZizirazurSession, SavedStateResumesTheHistory) {
  const std::string password(32, 'p');
  Inbound first;
  auto b = open(bob, "bob");
  auto a = open(alice, "alice");
  a->attachInbox(first.inbox());
  startAll({a.get(), b.get()});
  b->putUsingLongTermKeys(alice, text("one"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(first.await(1));
  std::stringstream state;
  a->save(state, password);
  b->putUsingLongTermKeys(alice, text("two"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(first.await(2));
  a.reset();

  // Restored, Alice resumes after "one": "one" never comes again. "two"
  // comes again unless Alice's timed acknowledgement (a few seconds after
  // "one" arrived) reached the service before she went; on a slow machine
  // it may have.
  Inbound resumed;
  auto restored = open(alice, "alice");
  std::stringstream copy(state.str());
  EXPECT_NE(errorOf([&] { restored->load(copy, std::string(32, 'x')); }), "<no exception>");
  std::stringstream wrongVersion("2" + state.str().substr(1));
  EXPECT_EQ(errorOf<orvex::IOException>([&] { restored->load(wrongVersion, password); }),
            "Read file is not of same version of Zizirazur.");
  restored->load(state, password);
  restored->attachInbox(resumed.inbox());
  restored->start();
  (void)resumed.await(1, 2s);
  EXPECT_FALSE(resumed.await(2, 500ms));
  const std::vector<std::string> again = resumed.texts();
  EXPECT_TRUE(again.empty() || again == std::vector<std::string>{"two"});
  restored.reset();

  // Without a saved state, delivery is at least once: "one" was
  // acknowledged by the restored start's fetch; "two" comes again unless an
  // acknowledgement carried its ticket. Receive workers deliver in
  // completion order, so the order of the two is open.
  Inbound fresh;
  auto plain = open(alice, "alice");
  plain->attachInbox(fresh.inbox());
  plain->start();
  b->putUsingLongTermKeys(alice, text("three"), Values(), Inbox::NO_INBOX, errors.callback());
  ASSERT_TRUE(fresh.await(1));
  (void)fresh.await(2, 1s);
  std::vector<std::string> texts = fresh.texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_TRUE(texts == std::vector<std::string>{"three"} ||
              texts == (std::vector<std::string>{"three", "two"}));
  EXPECT_TRUE(errors.messages().empty());
}

}  // namespace
}  // namespace kova_test
