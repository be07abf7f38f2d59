/*
 * Tests the callable wrappers and Notifier. Each Callback, Filter and Inbox gets an identifier
 * when it is built. Copies keep that identifier, and two wrappers built from the same function do
 * not share one. Notifier keeps an ordered list of inbox and filter pairs and hands each message
 * to every pair whose filter accepts it. The tests cover removal by identity under the NO_FILTER
 * rules, changes to the list made from inside a delivery, and errors that one inbox or filter
 * throws without starving the others. Journal records each delivery as "name:text".
 */
#include "orvex/notifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/callback.h"
#include "orvex/log.h"
#include "support/log_capture.h"

namespace orvex::outbox {
namespace {

Values message(const std::string& text) { return Values::init("text", text); }

// Inboxes that write their name into a shared journal.
struct Journal {
  std::vector<std::string> entries;
  Inbox inbox(const std::string& name) {
    // Holds this, so the Journal must outlive every delivery made to this inbox.
    return Inbox([this, name](const Values& payload, const Values&) {
      entries.push_back(name + ":" + payload.getString("text"));
    });
  }
};

TEST(Callables, IdentityIsKeptByCopiesAndNotSharedByEqualFunctions) {
  auto same = [](const Values&) {};
  const Callback a(same);
  const Callback b(same);
  const Callback copy = a;
  Callback assigned;
  assigned = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(assigned, a);
  // a and b wrap the same lambda but are different objects; b was built later and has the higher
  // identifier.
  EXPECT_NE(a, b);
  EXPECT_GT(b.getID(), a.getID());
  EXPECT_NE(a, Callback::NO_CALLBACK);

  // The sentinels took the first identifiers when the library was loaded.
  const Filter filter([](const Values&, const Values&) { return true; });
  const Inbox inbox([](const Values&, const Values&) {});
  EXPECT_NE(filter.getID(), Filter::NO_FILTER.getID());
  EXPECT_GT(filter.getID(), 0);
  EXPECT_GT(inbox.getID(), 0);
  // NO_FILTER accepts any message.
  EXPECT_TRUE(Filter::NO_FILTER(Values(), Values()));
}

TEST(Callables, ConstructionLogsIdentifier) {
  kova_test::LogCapture capture;
  // Verbose level is needed for the construction messages to be logged.
  Log::setLogConditions(LOG_LEVEL_VERBOSE, LOG_CONTEXT_ALL);
  const Filter filter;
  const Inbox inbox;
  EXPECT_TRUE(capture.contains("Constructing filter (id=" + std::to_string(filter.getID()) + ")."));
  EXPECT_TRUE(capture.contains("Constructing inbox (id=" + std::to_string(inbox.getID()) + ")."));
}

TEST(Notifier, DeliversInOrderToAcceptingInboxes) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_DEBUG, LOG_CONTEXT_ALL);
  Journal journal;
  Notifier notifier;
  const Filter onlyA([](const Values& payload, const Values&) {
    return payload.getString("text") == "a";
  });
  const Inbox first = journal.inbox("first");
  notifier.addInbox(first);
  notifier.addInbox(journal.inbox("second"), onlyA);
  notifier.addInbox(first);  // present twice: delivered twice
  notifier.notify(message("a"), Values());
  notifier.notify(message("b"), Values());
  // For "a": first, then second (its filter accepts), then first again. For "b", onlyA refuses, so
  // first is called twice.
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"first:a", "second:a", "first:a", "first:b",
                                                       "first:b"}));
  EXPECT_TRUE(capture.contains("Notifying inboxes."));
}

TEST(Notifier, RemovalRules) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_DEBUG, LOG_CONTEXT_ALL);
  Journal journal;
  Notifier notifier;
  const Inbox inbox = journal.inbox("x");
  const Filter f1;
  const Filter f2;
  notifier.addInbox(inbox, f1);
  notifier.addInbox(inbox, f2);
  notifier.addInbox(inbox, Filter::NO_FILTER);

  // NO_FILTER as the given filter removes only pairs stored with NO_FILTER.
  notifier.removeInbox(inbox, Filter::NO_FILTER);
  // The f1 and f2 pairs remain.
  EXPECT_EQ(notifier.size(), 2u);
  EXPECT_TRUE(capture.contains("Removed 1 inbox(es)."));
  // A copy of the inbox and of the filter identify the same pair.
  const Inbox inboxCopy = inbox;
  const Filter f1Copy = f1;
  notifier.removeInbox(inboxCopy, f1Copy);
  EXPECT_EQ(notifier.size(), 1u);
  notifier.notify(message("m"), Values());
  EXPECT_EQ(journal.entries, std::vector<std::string>{"x:m"});
  // Never added: nothing removed.
  notifier.removeInbox(journal.inbox("other"), f2);
  EXPECT_TRUE(capture.contains("Removed 0 inbox(es)."));
  EXPECT_EQ(notifier.size(), 1u);
  // A pair stored with NO_FILTER goes whatever filter is given.
  notifier.addInbox(inbox);
  // The pair stored with NO_FILTER goes even though f1 is given; the f2 pair does not match f1, so
  // the size goes from 2 back to 1.
  notifier.removeInbox(inbox, f1);
  EXPECT_EQ(notifier.size(), 1u);
}

TEST(Notifier, InboxesMayChangeTheListWhileBeingCalled) {
  Journal journal;
  Notifier notifier;
  const Inbox late = journal.inbox("late");
  // Declared before it is assigned, so the lambda can hold it by reference and remove itself.
  Inbox self;
  self = Inbox([&](const Values& payload, const Values&) {
    journal.entries.push_back("self:" + payload.getString("text"));
    // Changes made during a delivery affect only later messages.
    notifier.addInbox(late);
    notifier.removeInbox(self);
  });
  notifier.addInbox(self);
  notifier.notify(message("1"), Values());
  notifier.notify(message("2"), Values());
  // Message 1 reaches only self, which then removes itself and adds late; message 2 reaches only
  // late.
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"self:1", "late:2"}));
}

TEST(Notifier, FailingInboxDoesNotStarveTheOthers) {
  kova_test::LogCapture capture;
  Journal journal;
  Notifier notifier;
  notifier.addInbox(Inbox([](const Values& payload, const Values&) {
    // getString throws for a missing key; the notifier logs the message and goes on to the next
    // pair.
    payload.getString("missing");  // throws NoSuchElementException
  }));
  const Filter throwing([](const Values&, const Values&) -> bool {
    throw std::runtime_error("filter failure");
  });
  notifier.addInbox(journal.inbox("never"), throwing);
  notifier.addInbox(journal.inbox("last"));
  notifier.notify(message("m"), Values());
  // The inbox behind the throwing filter is skipped, and the last inbox still receives the
  // message.
  EXPECT_EQ(journal.entries, std::vector<std::string>{"last:m"});
  EXPECT_TRUE(capture.contains("Key 'missing' does not exist in map."));
  EXPECT_TRUE(capture.contains("filter failure"));
}

}  // namespace
}  // namespace orvex::outbox
