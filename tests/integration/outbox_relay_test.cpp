// The reference message service on its own, spoken to with raw packets.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "outbox/util.h"

namespace kova_test {
namespace {

using orvex::JSONArray;
using orvex::Values;
using orvex::outbox::Util;

// Reduces a delivery to its tickets in arrival order, so a test can compare a whole sequence with
// one vector, such as {"1", "2", "3"}.
std::vector<std::string> tickets(const std::vector<RawLink::Received>& received) {
  std::vector<std::string> result;
  for (const auto& r : received) result.push_back(r.record.getString("ticket"));
  return result;
}

// Each test gets a relay of its own with a fresh keys file and state, so every UID's tickets start
// again at "1".
class RelayTest : public ::testing::Test {
 protected:
  RelayHarness relay;
};

// One put fans out to both subscribed links of alice. Each copy keeps the sender's fields,
// including the unknown "custom", and gains "from", "to" and a ticket.
TEST_F(RelayTest, PutReachesEveryLinkOfTheUidSignedWithEachLinksKey) {
  const std::string alice = testUid("alice");
  RawLink first(relay.port(), KEYS_A);
  RawLink second(relay.port(), KEYS_A);
  RawLink sender(relay.port(), KEYS_A);

  // subscribe() hands back the bind answer after consuming it. The check that it has no "payload"
  // is what tells it apart from a delivered record.
  const Values bound = first.subscribe(alice);
  EXPECT_EQ(bound.getString("result"), "success");
  EXPECT_EQ(bound.getString("uid"), alice);
  EXPECT_FALSE(bound.containsKey("payload")) << "the client must not deliver the bind answer";
  second.subscribe(alice);
  // The sender binds but never fetches, so nothing of its own UID's stream is ever written to it.
  // This is why it must stay silent at the end.
  sender.bind(testUid("bob"));

  Values command = RawLink::putCommand(alice, text("hi"), "42");
  command["custom"] = "kept";
  sender.send(command);

  // Both links see ticket "1": the ticket belongs to the record of the UID, not to the link that
  // carries it.
  for (RawLink* link : {&first, &second}) {
    const auto received = link->receive();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->authentic);
    const Values& record = received->record;
    EXPECT_EQ(record.getValues("payload").getString("text"), "hi");
    EXPECT_EQ(record.getString("myseq"), "42");
    EXPECT_EQ(record.getString("from"), "#sender");
    EXPECT_EQ(record.getString("to"), alice);
    EXPECT_EQ(record.getString("custom"), "kept");
    EXPECT_EQ(record.getString("ticket"), "1");
  }
  // Another application's link of the same UID gets that application's
  // puts, signed with its own private key, and nothing of the first one's.
  RawLink probe(relay.port(), KEYS_B);
  // KEYS_B links share alice's UID but not KEYS_A's records, tickets or signing key.
  RawLink senderB(relay.port(), KEYS_B);
  probe.subscribe(alice);
  senderB.send(RawLink::putCommand(alice, text("again"), "43"));
  const auto forB = probe.receive();
  ASSERT_TRUE(forB);
  EXPECT_EQ(forB->record.getString("myseq"), "43");
  EXPECT_EQ(forB->record.getString("ticket"), "1") << "tickets count per application";
  // Util::auth checks the packet against a private key. B's copy must verify under B's key and
  // fail under A's, so each application's links are signed separately.
  EXPECT_TRUE(Util::auth(forB->signedPacket, KEYS_B.privateKey));
  EXPECT_FALSE(Util::auth(forB->signedPacket, KEYS_A.privateKey));
  // B's put stays within B: the KEYS_A link of the same UID gets nothing.
  EXPECT_TRUE(first.receiveAll().empty());
  // A delivery is not acknowledged to its sender.
  EXPECT_TRUE(sender.receiveAll().empty());
  EXPECT_TRUE(senderB.receiveAll().empty());
}

// carol's three puts take tickets 1 to 3, and dave's first put takes ticket 1 again, because each
// UID counts on its own.
TEST_F(RelayTest, TicketsCountPerUidAndOnlyAcknowledgedRecordsCountAsReceived) {
  const std::string carol = testUid("carol");
  const std::string dave = testUid("dave");
  RawLink sender(relay.port());
  for (int i = 1; i <= 3; ++i)
    sender.send(RawLink::putCommand(carol, text("c" + std::to_string(i)), "s"));
  sender.send(RawLink::putCommand(dave, text("d1"), "s"));

  // A fetch on an unbound link is refused. Its "result" sits at the top level of the answer, not
  // in a payload.
  RawLink early(relay.port());
  early.send(fetch());
  const auto refused = early.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->record.getString("result"), "failure") << "fetch before bind";

  // A first fetch without a ticket starts at the oldest unacknowledged record, which here is the
  // whole backlog 1 to 3.
  RawLink first(relay.port());
  first.subscribe(carol);
  const auto backlog = first.receiveAll();
  EXPECT_EQ(tickets(backlog), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(backlog.size(), 3u);
  EXPECT_EQ(backlog[2].record.getValues("payload").getString("text"), "c3");

  // Written to a link is not received: until a fetch acknowledges them,
  // the records are offered again to a fetch without a ticket.
  RawLink second(relay.port());
  second.subscribe(carol);
  EXPECT_EQ(tickets(second.receiveAll()), (std::vector<std::string>{"1", "2", "3"}));

  // A ticket acknowledges everything up to it and resumes after it.
  RawLink third(relay.port());
  // Fetching with ticket "1" stores that acknowledgement for the UID. A later link without a
  // ticket (fourth) therefore also starts at "2", not "1".
  third.subscribe(carol, "1");
  EXPECT_EQ(tickets(third.receiveAll()), (std::vector<std::string>{"2", "3"}));
  RawLink fourth(relay.port());
  fourth.subscribe(carol);
  EXPECT_EQ(tickets(fourth.receiveAll()), (std::vector<std::string>{"2", "3"}));

  // A running stream never rewinds: what a link has sent it never sends
  // again, whatever a later fetch says.
  fourth.send(fetch("3"));
  fourth.send(fetch("0"));
  fourth.send(fetch());
  EXPECT_TRUE(fourth.receiveAll().empty());

  // Each of the four running streams continues after what it last sent, so each gets exactly
  // ticket 4.
  sender.send(RawLink::putCommand(carol, text("c4"), "s"));
  for (RawLink* link : {&first, &second, &third, &fourth}) {
    EXPECT_EQ(tickets(link->receiveAll()), (std::vector<std::string>{"4"}));
  }
  // Ticket "0" on a new link asks for the whole retained history.
  RawLink everything(relay.port());
  // Ticket "0" replays even records that were already acknowledged, as long as they are retained.
  everything.subscribe(carol, "0");
  EXPECT_EQ(tickets(everything.receiveAll()), (std::vector<std::string>{"1", "2", "3", "4"}));

  RawLink daveLink(relay.port());
  // dave's record, put before any of carol's extra puts, still has ticket "1".
  daveLink.subscribe(dave);
  EXPECT_EQ(tickets(daveLink.receiveAll()), (std::vector<std::string>{"1"}));
}

// The tag is passed through Util::hashIfTag before use, in the form the relay accepts as a target
// and a parent. Each group command is awaited before the next, so every answer belongs to the
// command just sent.
TEST_F(RelayTest, PutToAHashedTagReachesTheMembersGroupedUnderIt) {
  const std::string team = Util::hashIfTag("#team", "");
  const std::string m1 = testUid("m1");
  const std::string m2 = testUid("m2");
  RawLink sender(relay.port());
  for (const auto& member : {m1, m2}) {
    sender.send(
        RawLink::putCommand("rest", unitCommand("unit.group", member, team), "g-" + member));
    const auto answer = sender.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->record.getValues("payload").getString("result"), "success");
  }
  RawLink teamLink(relay.port()), first(relay.port()), second(relay.port());
  teamLink.subscribe(team);
  first.subscribe(m1);
  second.subscribe(m2);

  // One put to the team reaches the team's own link and both members' links. Each of them sees
  // ticket "1", the first record any of those UIDs has received.
  sender.send(RawLink::putCommand(team, text("to all"), "t"));
  for (RawLink* link : {&teamLink, &first, &second}) {
    const auto received = link->receive();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->authentic);
    EXPECT_EQ(received->record.getValues("payload").getString("text"), "to all");
    EXPECT_EQ(received->record.getString("ticket"), "1");
  }
}

// The cases run in order on one link, and each depends on the unit state the earlier ones left.
// Examples: resolve fails before add; add twice succeeds both times; exist lists only tag, because
// other was never added; resolve shows member only after the group command.
TEST_F(RelayTest, UnitCommandsAreAnsweredWithTheirMyseq) {
  const std::string tag = Util::hashIfTag("#unit", "");
  const std::string member = testUid("member");
  const std::string other = testUid("other");
  Values exist = Values::init("action", "unit.exist");
  exist["uids"].append(other);
  exist["uids"].append(tag);
  Values push = unitCommand("gcm.register", member);
  push["pushid"] = "device-1";
  push["debug"] = "no";

  struct Case {
    Values command;
    std::string result;
    std::string response;  // failure text
    std::vector<std::string> uids;
    // Tells apart a response with no "uids" at all from one with an empty list. Both give an empty
    // `got`.
    bool hasUids;
  };
  const std::vector<Case> cases = {
      {unitCommand("unit.resolve", tag), "failure", "unknown unit", {}, false},
      {unitCommand("unit.add", tag), "success", "", {}, false},
      {unitCommand("unit.add", tag), "success", "", {}, false},
      {exist, "success", "", {tag}, true},
      {unitCommand("unit.resolve", tag), "success", "", {tag}, true},
      {unitCommand("unit.group", member, tag), "success", "", {}, false},
      {unitCommand("unit.resolve", tag), "success", "", {tag, member}, true},
      {unitCommand("unit.group", tag, tag),
       "failure",
       "a unit cannot be grouped under itself",
       {},
       false},
      {unitCommand("unit.break", member, tag), "success", "", {}, false},
      {unitCommand("unit.break", member, tag), "failure", "not grouped", {}, false},
      {unitCommand("unit.del", tag), "success", "", {}, false},
      {unitCommand("unit.del", tag), "failure", "unknown unit", {}, false},
      {push, "success", "", {}, false},
      {unitCommand("gcm.register", member), "failure", "invalid pushid", {}, false},
      {unitCommand("unit.add", "~short"), "failure", "invalid uid", {}, false},
      {unitCommand("unit.group", member, "#plain"), "failure", "invalid parent", {}, false},
      {unitCommand("unit.teleport", member), "failure", "unknown action", {}, false},
      {Values::init("uids", "none"), "failure", "missing action", {}, false},
  };
  RawLink link(relay.port());
  link.bind(testUid("admin"));
  // Incremented before use, so the first myseq is "1".
  int seq = 0;
  for (const auto& c : cases) {
    const std::string myseq = std::to_string(++seq);
    // The keyword alternates by parity: seq 1 goes to "rest" and seq 2 to "cloud". The answer's
    // "from" must echo whichever was used.
    const std::string keyword = seq % 2 == 0 ? "cloud" : "rest";
    link.send(RawLink::putCommand(keyword, c.command, myseq));
    const auto answer = link.receive();
    // The command is printed here because the SCOPED_TRACE below is not yet active if this
    // assertion ends the test.
    ASSERT_TRUE(answer) << orvex::util::json::encode(c.command);
    SCOPED_TRACE(orvex::util::json::encode(c.command));
    EXPECT_TRUE(answer->authentic);
    EXPECT_EQ(answer->record.getString("myseq"), myseq);
    EXPECT_EQ(answer->record.getString("from"), keyword);
    const Values payload = answer->record.getValues("payload");
    EXPECT_EQ(payload.getString("result"), c.result);
    if (!c.response.empty()) {
      EXPECT_EQ(payload.getString("response"), c.response);
    }
    JSONArray uids;
    // getJSONArray reports whether "response.uids" exists. `uids` is only filled when it does.
    EXPECT_EQ(payload.getJSONArray("response.uids", uids), c.hasUids);
    std::vector<std::string> got;
    for (Json::ArrayIndex i = 0; i < uids.size(); ++i) got.push_back(uids[i].asString());
    EXPECT_EQ(got, c.uids);
  }
}

TEST_F(RelayTest, MalformedCommandsAreAnsweredAndTheRelayKeepsServing) {
  const std::string uid = testUid("odd");
  // The JSON text is decoded into Values, so send() signs the malformed shape exactly as written.
  const auto record = [](const std::string& json) { return orvex::util::json::decode(json); };
  struct Case {
    std::string json;
    // Unusable fetch tickets (not a number, too large, or not a string) get no answer. The
    // matching cases leave this field empty and expect silence.
    std::string failure;  // expected "response" of a failure answer; empty: no answer
  };
  const std::vector<Case> cases = {
      {R"({"target": 5, "payload": {}, "myseq": "1"})", "invalid target"},
      {R"({"target": "~short", "payload": {}, "myseq": "1"})", "invalid target"},
      {R"({"target": ")" + uid + R"(", "payload": "text", "myseq": "1"})",
       "payload must be a record"},
      {R"({"target": "rest", "payload": ["unit.add"], "myseq": "1"})", "payload must be a record"},
      {R"({"target": "rest", "payload": {"action": 5}, "myseq": "1"})", "missing action"},
      {R"({"target": "rest", "payload": {"action": "unit.exist", "uids": "x"}, "myseq": "1"})",
       "invalid uids"},
      {R"({"target": "rest", "payload": {"action": "unit.exist", "uids": [1, 2]}, "myseq": "1"})",
       "invalid uids"},
      {R"({"target": "cloud", "payload": {"action": "gcm.register", "uid": ")" + uid +
           R"(", "pushid": 7}})",
       "invalid pushid"},
      {R"({"action": "bind", "uid": 7})", "invalid uid"},
      {R"({"action": "teleport", "myseq": "1"})", "unknown command"},
      {R"({})", "unknown command"},
      {R"({"action": "fetch", "ticket": "not a number"})", ""},
      {R"({"action": "fetch", "ticket": "99999999999999999999999999"})", ""},
      {R"({"action": "fetch", "ticket": 12})", ""},
  };
  RawLink link(relay.port());
  link.bind(uid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    link.send(record(c.json));
    // The 100 ms quiet window catches the single answer and also shows that no second one follows.
    const auto answers = link.receiveAll(std::chrono::milliseconds(100));
    if (c.failure.empty()) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    const Values& answer = answers[0].record;
    // Failures of put commands come inside "payload", while failures of link commands such as bind
    // come at the top level. The outcome is read from wherever it is.
    const Values outcome = answer.containsValues("payload") ? answer.getValues("payload") : answer;
    EXPECT_EQ(outcome.getString("result"), "failure");
    EXPECT_EQ(outcome.getString("response"), c.failure);
  }
  // After every malformed case, the same link must still be served.
  link.send(RawLink::putCommand("rest", unitCommand("unit.add", uid), "still"));
  const auto answer = link.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->record.getString("myseq"), "still");
}

TEST_F(RelayTest, RefusedPacketsAreAnsweredWithBadAccessAndTheLinkStaysUsable) {
  const Values bind = [] {
    Values command = Values::init("action", "bind");
    command["uid"] = testUid("eve");
    return command;
  }();
  // Meta info is stripped so that every case, good or refused, is framed the same way by
  // putMetaInfo below.
  const std::string good =
      Util::stripMetaInfo(Util::toPacket(bind, KEYS_A.publicKey, KEYS_A.privateKey));
  std::string tampered = good;
  // Swapping between 'A' and 'B' changes the character three from the end whatever it was before,
  // so the signature no longer matches.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string signedPacket;
  };
  const std::vector<Case> cases = {
      {"unknown public key",
       Util::stripMetaInfo(Util::toPacket(bind, KEYS_UNKNOWN.publicKey, KEYS_UNKNOWN.privateKey))},
      {"signed with another application's private key",
       Util::stripMetaInfo(Util::toPacket(bind, KEYS_A.publicKey, KEYS_B.privateKey))},
      {"body changed after signing", tampered},
      {"no signature at all", Util::encode(bind)},
  };
  // A new link for each case. After the "bad access" answer, the same link binds with the good
  // packet, showing a refusal does not close it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink link(relay.port());
    link.sendRaw(Util::putMetaInfo(c.signedPacket));
    const auto answer = link.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->record.getString("error"), "bad access");
    link.sendRaw(Util::putMetaInfo(good));
    const auto bound = link.receive();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->record.getString("result"), "success");
  }
}

TEST_F(RelayTest, LinksThatBreakTheFramingAreClosedWithoutHarmToOthers) {
  const std::string bystanderUid = testUid("bystander");
  RawLink bystander(relay.port(), KEYS_B);
  bystander.subscribe(bystanderUid);
  RawLink sender(relay.port(), KEYS_B);

  // An authentic packet whose body is not a JSON record.
  const std::string notJson = Util::putMetaInfo(
      Util::sign("3" + Util::base64Encode("not json", true), KEYS_A.publicKey, KEYS_A.privateKey));
  const std::string arrayJson = Util::putMetaInfo(
      Util::sign("3" + Util::base64Encode("[1, 2]", true), KEYS_A.publicKey, KEYS_A.privateKey));
  // 70,000 characters under one header: the header can only hold the low 16
  // bits, so the rest arrives where the next header should be.
  const std::string oversize = "0" + Util::pack(70000) + std::string(70000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"text", "hello relay\r\n\r\n"},
      {"bad length letters", "0zzzz" + std::string(100, 'a')},
      {"binary", std::string("\0\x01\x02\xff\xfe", 5)},
      {"oversize frame", oversize},
      {"body that is not JSON", notJson},
      {"body that is not a record", arrayJson},
      {"POST instead of GET", "POST /packet/x HTTP/1.1\r\n\r\n"},
  };
  int seq = 0;
  // After each broken link is closed, a fresh put from the sender still reaches the bystander with
  // the matching myseq, so the relay kept serving others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink attacker(relay.port());
    attacker.sendRaw(c.bytes);
    EXPECT_TRUE(attacker.closedByPeer());
    const std::string myseq = std::to_string(++seq);
    sender.send(RawLink::putCommand(bystanderUid, text("still here"), myseq));
    const auto received = bystander.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->record.getString("myseq"), myseq);
  }
}

TEST_F(RelayTest, PacketsSplitOverReadsOrSharingOneAreAssembled) {
  using namespace std::chrono_literals;
  const std::string uid = testUid("pieces");
  Values bind = Values::init("action", "bind");
  bind["uid"] = uid;
  const std::string bindPacket = Util::toPacket(bind, KEYS_A.publicKey, KEYS_A.privateKey);
  RawLink link(relay.port());
  // Header split after two characters, the rest in two more writes.
  link.sendRaw(bindPacket.substr(0, 2));
  std::this_thread::sleep_for(30ms);
  link.sendRaw(bindPacket.substr(2, 40));
  std::this_thread::sleep_for(30ms);
  link.sendRaw(bindPacket.substr(42));
  const auto bound = link.receive();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->record.getString("result"), "success");
  // The fetch starts this link's stream, so the put to its own UID below is delivered back to it.
  link.send(fetch());

  // A zero-length frame, a put and a unit command in one write.
  const std::string twoCommands =
      "0aaaa" +
      Util::toPacket(RawLink::putCommand(uid, text("self"), "p"), KEYS_A.publicKey,
                     KEYS_A.privateKey) +
      Util::toPacket(RawLink::putCommand("rest", unitCommand("unit.add", uid), "u"),
                     KEYS_A.publicKey, KEYS_A.privateKey);
  // Exactly two packets come back: the delivery of put "p" to this link's UID, then the answer to
  // unit command "u". The zero-length frame yields nothing and does not end the link.
  link.sendRaw(twoCommands);
  const auto received = link.receiveAll();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].record.getString("myseq"), "p");
  EXPECT_EQ(received[1].record.getString("myseq"), "u");

  // The HTTP form may arrive split inside "GET " too.
  RawLink http(relay.port());
  // unitCommand leaves out the empty uid, so the unit.exist command has no "uids" and is answered
  // "invalid uids". The request is split after "GE", inside the method name.
  const std::string request = Util::renderHTTPRequest(
      unitCommand("unit.exist", ""), KEYS_B.publicKey, KEYS_B.privateKey, "127.0.0.1:1");
  http.sendRaw(request.substr(0, 2));
  std::this_thread::sleep_for(30ms);
  http.sendRaw(request.substr(2));
  const auto response = http.receiveHttp();
  ASSERT_TRUE(response);
  Values answer;
  // The response body is a packet signed for KEYS_B and is verified with B's private key.
  ASSERT_TRUE(Util::fromPacket(response->second, KEYS_B.privateKey, answer));
  EXPECT_EQ(answer.getValues("payload").getString("response"), "invalid uids");
}

TEST_F(RelayTest, OneShotHttpRequestsAreAnsweredOnTheSamePort) {
  const std::string tag = Util::hashIfTag("#http", "");
  RawLink link(relay.port());
  // Extra fields on a bare unit command are accepted, and "myseq" is echoed in the answer.
  Values bare = unitCommand("unit.add", tag);
  bare["myseq"] = "7";
  bare["subject"] = testUid("subject");
  link.sendRaw(Util::renderHTTPRequest(bare, KEYS_A.publicKey, KEYS_A.privateKey, "127.0.0.1:1"));
  auto response = link.receiveHttp();
  ASSERT_TRUE(response);
  // rfind with position 0 tests that the head starts with the status line.
  EXPECT_EQ(response->first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response->first;
  Values answer;
  ASSERT_TRUE(Util::fromPacket(response->second, KEYS_A.privateKey, answer));
  EXPECT_EQ(answer.getString("myseq"), "7");
  EXPECT_EQ(answer.getValues("payload").getString("result"), "success");

  // A second request on the same link: a put envelope, acknowledged.
  RawLink receiver(relay.port(), KEYS_A);
  receiver.subscribe(tag);
  link.sendRaw(Util::renderHTTPRequest(RawLink::putCommand(tag, text("over http"), "8"),
                                       KEYS_A.publicKey, KEYS_A.privateKey, "127.0.0.1:1"));
  response = link.receiveHttp();
  ASSERT_TRUE(response);
  ASSERT_TRUE(Util::fromPacket(response->second, KEYS_A.privateKey, answer));
  EXPECT_EQ(answer.getString("myseq"), "8");
  EXPECT_EQ(answer.getValues("payload").getString("result"), "success");
  const auto delivered = receiver.receive();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->record.getValues("payload").getString("text"), "over http");

  // Unknown keys: answered, not served.
  link.sendRaw(
      Util::renderHTTPRequest(bare, KEYS_UNKNOWN.publicKey, KEYS_UNKNOWN.privateKey, "h:1"));
  response = link.receiveHttp();
  ASSERT_TRUE(response);
  // The refusal is read with Util::decode, without checking a signature.
  EXPECT_EQ(Util::decode(response->second).getString("error"), "bad access");

  // Any other path ends the link.
  link.sendRaw("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  response = link.receiveHttp();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->first.rfind("HTTP/1.1 404", 0), 0u);
  // A 404 answers any other path, and the relay then closes the link.
  EXPECT_TRUE(link.closedByPeer());
}

TEST_F(RelayTest, StoredRecordsAndTicketsSurviveARestart) {
  const std::string frank = testUid("frank");
  {
    RawLink sender(relay.port());
    sender.send(RawLink::putCommand(frank, text("while away"), "1"));
    sender.send(RawLink::putCommand("rest", unitCommand("unit.add", frank), "2"));
    ASSERT_TRUE(sender.receive());  // the put before it has been stored
  }
  // The restart keeps the port and state, so the link below reaches the same store.
  relay.restart();
  RawLink link(relay.port(), KEYS_A);
  link.subscribe(frank);
  const auto received = link.receiveAll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].record.getValues("payload").getString("text"), "while away");
  EXPECT_EQ(received[0].record.getString("ticket"), "1");
  EXPECT_TRUE(received[0].authentic);

  RawLink sender(relay.port());
  sender.send(RawLink::putCommand(frank, text("after"), "3"));
  const auto next = link.receive();
  ASSERT_TRUE(next);
  // The ticket counter resumed from stored state: the next put gets "2", not "1".
  EXPECT_EQ(next->record.getString("ticket"), "2");
}

// Puts that arrive together are stored together. One that cannot be stored
// (its copy with the ticket added outgrows a packet) takes back only itself:
// its neighbours are kept, delivered in order and survive a restart, and its
// ticket goes to the next put.
TEST_F(RelayTest, APutRefusedInABurstTakesBackOnlyItself) {
  const std::string uid = testUid("burst");
  // The largest put whose packet still fits, written as compact JSON so the
  // relay's own copy is no shorter.
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::string oversize;
  // Searches downward from 49200 characters for the largest put whose signed packet still fits
  // MAX_PACKET_LENGTH. The loop ends at the first length that fits. The relay's copy of it with a
  // ticket added then no longer fits.
  for (std::size_t length = 49200; oversize.empty(); --length) {
    const Values command = RawLink::putCommand(uid, text(std::string(length, 'x')), "big");
    // Builds the packet by hand, with the body mark and base64 of compact JSON, so its length is
    // known exactly.
    const std::string body = std::string(1, Util::BODY_MARK) +
                             Util::base64Encode(Json::writeString(compact, command), true);
    const std::string packet = Util::sign(body, KEYS_A.publicKey, KEYS_A.privateKey);
    if (packet.size() <= static_cast<std::size_t>(Util::MAX_PACKET_LENGTH))
      oversize = Util::putMetaInfo(packet);
  }
  const auto put = [&](const std::string& value, const std::string& myseq) {
    return Util::toPacket(RawLink::putCommand(uid, text(value), myseq), KEYS_A.publicKey,
                          KEYS_A.privateKey);
  };
  {
    RawLink link(relay.port());
    link.subscribe(uid);
    // Three puts in one write. The link is subscribed to the same UID, so it receives its own
    // deliveries and the refusal in write order. The refused put consumes no ticket, so the third
    // one gets "2".
    link.sendRaw(put("first", "1") + oversize + put("third", "3"));
    const auto received = link.receiveAll();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].record.getString("myseq"), "1");
    EXPECT_EQ(received[0].record.getString("ticket"), "1");
    EXPECT_EQ(received[1].record.getString("myseq"), "big");
    EXPECT_EQ(received[1].record.getValues("payload").getString("response"), "record too large");
    EXPECT_EQ(received[2].record.getString("myseq"), "3");
    EXPECT_EQ(received[2].record.getString("ticket"), "2");
  }
  relay.restart();
  RawLink link(relay.port());
  // After the restart, ticket "0" replays both kept neighbours, 1 and 2, and nothing of the
  // refused put.
  link.subscribe(uid, "0");
  EXPECT_EQ(tickets(link.receiveAll()), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace kova_test
