#include "outbox/history.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvex::outbox {
namespace {

const Values CONNECTION = Values::init("endpoint", "connection");

class HistoryTest : public ::testing::Test {
 protected:
  // Runs a received record through "afterReceive"; true when it is passed on.
  bool receive(const std::string& ticket) {
    Values record = Values::init("from", "peer");
    record["ticket"] = ticket;
    bool delivered = false;
    hooks_.performHook(Hooks::AFTER_RECEIVE, record, CONNECTION,
                       Callback([&](const Values&) { delivered = true; }));
    return delivered;
  }

  // The fetch command as it leaves "beforeSend".
  Values fetch() {
    Values sent;
    hooks_.performHook(Hooks::BEFORE_SEND, Values::init("action", "fetch"), CONNECTION,
                       Callback([&](const Values& r) { sent = r.getValues("payload"); }));
    return sent;
  }

  Callback reporter() {
    return Callback([this](const Values& r) { reported_.push_back(r.getString("ticket")); });
  }

  Hooks hooks_;
  History history_{hooks_};
  std::vector<std::string> reported_;
};

TEST_F(HistoryTest, RepeatedTicketIsDroppedAndFetchCarriesTheLastTicket) {
  history_.start("-1", reporter());
  EXPECT_FALSE(fetch().containsKey("ticket"));  // no ticket seen yet
  EXPECT_TRUE(receive("41"));
  EXPECT_TRUE(receive("42"));
  EXPECT_FALSE(receive("42"));
  EXPECT_EQ(reported_, (std::vector<std::string>{"41", "42"}));
  EXPECT_EQ(fetch().getString("ticket"), "42");
  // Other commands are left alone.
  Values put;
  hooks_.performHook(Hooks::BEFORE_SEND, Values::init("action", "put"), CONNECTION,
                     Callback([&](const Values& r) { put = r.getValues("payload"); }));
  EXPECT_FALSE(put.containsKey("ticket"));
}

// A client that saved where it stopped tells the service from its first
// fetch on; one that did not only drops repeats below its start ticket.
TEST_F(HistoryTest, AResumedHistoryFetchesFromItsSavedPosition) {
  history_.start("7", reporter(), /*resume=*/true);
  EXPECT_EQ(fetch().getString("ticket"), "7");
  EXPECT_FALSE(receive("7"));
  EXPECT_TRUE(receive("8"));
  EXPECT_EQ(fetch().getString("ticket"), "8");
}

TEST_F(HistoryTest, AStartTicketAloneIsNotSentBeforeARecordCarriesOne) {
  history_.start("7", reporter());
  EXPECT_FALSE(fetch().containsKey("ticket"));
  EXPECT_FALSE(receive("6"));
  EXPECT_TRUE(receive("8"));
  EXPECT_EQ(fetch().getString("ticket"), "8");
}

// The service may offer a record again (it counts records as received only
// once acknowledged), always in ticket order per link: whatever is not above
// the last ticket seen has reached the application before.
TEST_F(HistoryTest, DropsEveryTicketNotAboveTheLastSeen) {
  history_.start("-1", reporter());
  const std::vector<std::pair<std::string, bool>> sequence = {
      {"5", true},
      {"3", false},
      {"5", false},
      {"10", true},  // numbers, not text
      {"9", false},
      {"010", false},
      {"11", true},
      {"0", true},  // "0" is no position
      {"100000000000000000000000", true},
      {"99999999999999999999999", false},
  };
  std::vector<std::string> expectedReports;
  for (const auto& [ticket, delivered] : sequence) {
    EXPECT_EQ(receive(ticket), delivered) << ticket;
    if (delivered) expectedReports.push_back(ticket);
  }
  EXPECT_EQ(reported_, expectedReports) << "dropped records are not reported";
  EXPECT_EQ(fetch().getString("ticket"), "100000000000000000000000");
}

TEST_F(HistoryTest, ARestartFromASavedTicketDropsWhatCameBeforeIt) {
  history_.start("57", reporter());
  EXPECT_FALSE(receive("12"));
  EXPECT_FALSE(receive("57"));
  EXPECT_TRUE(receive("58"));
  EXPECT_EQ(fetch().getString("ticket"), "58");
}

TEST_F(HistoryTest, TicketsThatAreNoNumbersAreDroppedOnlyWhenRepeated) {
  history_.start("-1", Callback::NO_CALLBACK);
  EXPECT_TRUE(receive("b"));
  EXPECT_FALSE(receive("b"));
  EXPECT_TRUE(receive("a"));
  EXPECT_TRUE(receive("7"));
  EXPECT_TRUE(receive("x7"));
}

TEST_F(HistoryTest, TicketZeroIsReportedAndDeliveredButNotRemembered) {
  history_.start("-1", reporter());
  EXPECT_TRUE(receive("0"));
  EXPECT_TRUE(receive("0"));
  EXPECT_EQ(reported_, (std::vector<std::string>{"0", "0"}));
  EXPECT_FALSE(fetch().containsKey("ticket"));
}

TEST_F(HistoryTest, StartTicketRecognisesTheFirstRepeat) {
  history_.start("7", Callback::NO_CALLBACK);
  EXPECT_FALSE(receive("7"));
  EXPECT_TRUE(receive("8"));
}

TEST_F(HistoryTest, StopRemovesEveryHook) {
  history_.start("-1", reporter());
  EXPECT_TRUE(receive("5"));
  history_.stop();
  EXPECT_TRUE(receive("5"));
  EXPECT_EQ(reported_, std::vector<std::string>{"5"});
  EXPECT_FALSE(fetch().containsKey("ticket"));
  // A restart keeps what was seen and replaces the remembered ticket.
  history_.start("9", reporter());
  EXPECT_EQ(fetch().getString("ticket"), "9");
  EXPECT_FALSE(receive("9"));
}

TEST_F(HistoryTest, RecordsFromOtherEndpointsAreIgnored) {
  history_.start("3", reporter());
  bool delivered = false;
  hooks_.performHook(Hooks::AFTER_RECEIVE, Values::init("ticket", "3"),
                     Values::init("endpoint", "request"),
                     Callback([&](const Values&) { delivered = true; }));
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(reported_.empty());
}

TEST(History, DestructionRemovesItsHooks) {
  Hooks hooks;
  {
    History history(hooks);
    history.start("1", Callback::NO_CALLBACK);
  }
  bool delivered = false;
  hooks.performHook(Hooks::AFTER_RECEIVE, Values::init("ticket", "1"),
                    Values::init("endpoint", "connection"),
                    Callback([&](const Values&) { delivered = true; }));
  EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace orvex::outbox
