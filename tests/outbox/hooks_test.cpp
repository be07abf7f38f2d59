/*
 * Tests the hook chain, in which hooks registered at a named point each transform a payload and
 * options pair and hand a record holding both to the next step, ending at the caller's callback.
 * The tests check that the most recently registered hook runs first, that a filter judges the
 * message as it enters the chain, and that a hook which drops the message ends the run without a
 * result. They also check which filter and hook pairs unregistering removes, and that hooks added
 * during a run apply only to later runs. The tracing helper appends its name to "trail", so the
 * final payload shows the order the hooks ran in.
 */
#include "orvex/hooks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvex/log.h"
#include "support/log_capture.h"

namespace orvex::outbox {
namespace {

const std::string POINT = "beforeSend";

// Builds the record a hook hands to next, with the payload and options under their own keys; the
// final callback receives a record of this same shape.
Values record(const Values& payload, const Values& options) {
  Values r;
  r["payload"] = payload;
  r["options"] = options;
  return r;
}

// A hook that notes what it saw and passes the payload on with its name
// appended to "trail".
Hook tracing(const std::string& name, std::vector<std::string>& seen) {
  // The lambda holds seen by reference, so the vector must outlive every run of the hook; each
  // test keeps it on its own stack.
  return Hook([name, &seen](const Values& payload, const Values& options, const Callback& next) {
    seen.push_back(name + " saw " + payload.getString("trail"));
    Values changed = payload;
    // Example: with trail "-" and name "B", the next step sees "-B".
    changed["trail"] = payload.getString("trail") + name;
    next(record(changed, options));
  });
}

// result stays empty unless the chain reaches the done callback, and the tests use that to detect
// a chain that ended quietly; the callback holds this, so the HookRun must outlive the run.
struct HookRun {
  std::optional<Values> result;
  Callback done() {
    return Callback([this](const Values& r) { result = r; });
  }
};

TEST(Hooks, NoHookPassesStraightThroughOnTheCallingThread) {
  Hooks hooks;
  HookRun run;
  hooks.performHook(POINT, Values::init("trail", ""), Values::init("endpoint", "connection"),
                    run.done());
  // The result is already set when performHook returns, which shows that with no hooks the
  // callback runs synchronously on the calling thread.
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, record(Values::init("trail", ""), Values::init("endpoint", "connection")));
}

TEST(Hooks, LaterRegisteredRunsFirstAndRejectingFiltersAreSkipped) {
  Hooks hooks;
  std::vector<std::string> seen;
  const Filter never([](const Values&, const Values&) { return false; });
  hooks.registerHook(Filter::NO_FILTER, tracing("A", seen), POINT);
  hooks.registerHook(never, tracing("X", seen), POINT);
  hooks.registerHook(Filter::NO_FILTER, tracing("B", seen), POINT);
  hooks.registerHook(Filter::NO_FILTER, tracing("other", seen), "afterPut");
  HookRun run;
  hooks.performHook(POINT, Values::init("trail", "-"), Values(), run.done());
  // B, registered last, runs first and turns "-" into "-B"; X is skipped because its filter
  // refuses; A then sees "-B" and makes "-BA"; the "afterPut" hook never runs for this point.
  EXPECT_EQ(seen, (std::vector<std::string>{"B saw -", "A saw -B"}));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->getValues("payload").getString("trail"), "-BA");
}

TEST(Hooks, FiltersJudgeTheMessageAsItEnters) {
  // The filter of the earlier hook sees the original payload, not what the
  // later-registered (first-running) hook passes on.
  Hooks hooks;
  std::vector<std::string> seen;
  // If this filter judged what B passes on ("-B"), A would be skipped; finding A's entry in seen
  // proves the filter saw the original "-".
  const Filter onlyUntouched([](const Values& payload, const Values&) {
    return payload.getString("trail") == "-";
  });
  hooks.registerHook(onlyUntouched, tracing("A", seen), POINT);
  hooks.registerHook(Filter::NO_FILTER, tracing("B", seen), POINT);
  HookRun run;
  hooks.performHook(POINT, Values::init("trail", "-"), Values(), run.done());
  EXPECT_EQ(seen, (std::vector<std::string>{"B saw -", "A saw -B"}));
}

TEST(Hooks, HeldBackOrIncompleteMessagesEndQuietly) {
  Hooks hooks;
  // This hook never calls next, so the chain stops and done is never reached.
  const Hook holder([](const Values&, const Values&, const Callback&) {});
  hooks.registerHook(Filter::NO_FILTER, holder, POINT);
  HookRun run;
  hooks.performHook(POINT, Values(), Values(), run.done());
  EXPECT_FALSE(run.result);

  hooks.unregisterHook(Filter::NO_FILTER, holder, POINT);
  // This record carries a payload but no "options" member, and the run still yields no result.
  hooks.registerHook(Filter::NO_FILTER, Hook([](const Values& p, const Values&, const Callback& next) {
                       Values noOptions;
                       noOptions["payload"] = p;
                       next(noOptions);
                     }),
                     POINT);
  hooks.performHook(POINT, Values(), Values(), run.done());
  EXPECT_FALSE(run.result);
}

// The message client's own form runs the same chain, and with no hook at a
// point hands on the message it was given without copying it: the text
// of a large payload stays where it was.
TEST(Hooks, PerformRunsTheSameChainAndCopiesNothingWithoutHooks) {
  Hooks hooks;
  Values large;
  large["text"] = std::string(4096, 'x');
  // The address of the string's buffer. If the final function sees the same address, the payload
  // was moved through rather than copied. 4096 characters is too long for any small-string buffer,
  // so a move keeps the same heap storage.
  const char* text = large["text"].asCString();
  const char* reached = nullptr;
  hooks.perform(POINT, std::move(large), Values(), [&](Values& payload, Values&) {
    reached = payload["text"].asCString();
  });
  EXPECT_EQ(reached, text);

  std::vector<std::string> seen;
  hooks.registerHook(Filter::NO_FILTER, tracing("A", seen), POINT);
  hooks.registerHook(Filter::NO_FILTER, tracing("B", seen), POINT);
  std::optional<Values> handed;
  hooks.perform(POINT, Values::init("trail", "-"), Values::init("endpoint", "connection"),
                [&](Values& payload, Values& options) { handed = record(payload, options); });
  EXPECT_EQ(seen, (std::vector<std::string>{"B saw -", "A saw -B"}));
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, record(Values::init("trail", "-BA"), Values::init("endpoint", "connection")));

  // Registered last, this holder runs first and swallows the message, so the final function is
  // never called.
  const Hook holder([](const Values&, const Values&, const Callback&) {});
  hooks.registerHook(Filter::NO_FILTER, holder, POINT);
  handed.reset();
  hooks.perform(POINT, Values(), Values(), [&](Values& payload, Values& options) {
    handed = record(payload, options);
  });
  EXPECT_FALSE(handed);
}

TEST(Hooks, UnregisterMatchesFilterRules) {
  kova_test::LogCapture capture;
  // Debug level is needed for the "Unregistering hook" message to reach the capture.
  Log::setLogConditions(LOG_LEVEL_DEBUG, LOG_CONTEXT_ALL);
  Hooks hooks;
  std::vector<std::string> seen;
  const Hook hook = tracing("H", seen);
  // Two default-built filters with distinct identities: unregistering with another does not remove
  // the pair stored with specific.
  const Filter specific;
  const Filter another;
  // Reports whether the hook ran at all, by clearing seen and checking whether the hook noted
  // anything.
  auto runsHook = [&] {
    seen.clear();
    HookRun run;
    hooks.performHook(POINT, Values::init("trail", ""), Values(), run.done());
    return !seen.empty();
  };

  hooks.registerHook(specific, hook, POINT);
  hooks.unregisterHook(another, hook, POINT);  // different filter: stays
  EXPECT_TRUE(runsHook());
  // A freshly built tracing hook has its own identity, so nothing matches even though the filter
  // and the code are the same; the attempt is still logged.
  hooks.unregisterHook(specific, tracing("never registered", seen), POINT);
  EXPECT_TRUE(runsHook());
  EXPECT_TRUE(capture.contains("Unregistering hook: beforeSend."));
  // Copies keep the identity of the objects they were made from, so this call removes the pair.
  hooks.unregisterHook(Filter(specific), Hook(hook), POINT);  // copies match
  EXPECT_FALSE(runsHook());

  hooks.registerHook(specific, hook, POINT);
  hooks.unregisterHook(Filter::NO_FILTER, hook, POINT);  // NO_FILTER given matches any
  EXPECT_FALSE(runsHook());

  hooks.registerHook(Filter::NO_FILTER, hook, POINT);
  hooks.unregisterHook(another, hook, POINT);  // NO_FILTER stored matches any
  EXPECT_FALSE(runsHook());
}

TEST(Hooks, HookMayRegisterHooksWhileRunning) {
  Hooks hooks;
  std::vector<std::string> seen;
  const Hook late = tracing("late", seen);
  hooks.registerHook(Filter::NO_FILTER,
                     Hook([&](const Values& p, const Values& o, const Callback& next) {
                       // On every run this registers late once more; each registration affects
                       // only the runs that start after it.
                       hooks.registerHook(Filter::NO_FILTER, late, POINT);
                       next(record(p, o));
                     }),
                     POINT);
  HookRun first;
  hooks.performHook(POINT, Values::init("trail", ""), Values(), first.done());
  EXPECT_TRUE(first.result);
  EXPECT_TRUE(seen.empty());  // registered during the run: only later messages
  HookRun second;
  hooks.performHook(POINT, Values::init("trail", ""), Values(), second.done());
  // On the second run, late (added during the first run) runs and notes once. The copy registered
  // during this run does not run yet, so the count is exactly 1.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace orvex::outbox
