#pragma once

#include <functional>
#include <string>

namespace kova_test {

// What an exchange came to, counted over both directions.
struct ExchangeFigures {
  int rounds = 0;
  int puts = 0;        // put() calls that were accepted
  int stored = 0;      // puts the relay acknowledged as stored
  int failed = 0;      // puts reported failed
  int lost = 0;        // puts that never reached the other application
  int duplicates = 0;  // deliveries of a put the application already had
  int outOfOrder = 0;  // deliveries behind a later put of the same sender
};

// Two applications with history and acknowledged puts ("acks"), on the API
// keys KEYS_A, reaching the relay on `alicePort` and `bobPort`, put to each
// other in `rounds` rounds of `putsEach` puts each (about 1 ms apart); once
// half of a round's puts are made, `midRound(round)` runs (a relay kill,
// say) while the puts go on. Then waits, up to `settleSeconds`, for every
// outcome and delivery, and counts.
ExchangeFigures exchange(unsigned short alicePort, unsigned short bobPort, int rounds, int putsEach,
                         const std::function<void(int)>& midRound, int settleSeconds = 120);

// "[ fault    ] <what>: rounds R, puts P, stored S, failed F, lost L,
// duplicates D, out of order O" on standard error, and the figures as test
// properties.
void report(const std::string& what, const ExchangeFigures& figures);

// Reports the figures and expects `puts` puts, each stored, none lost,
// none delivered twice, none out of order.
void expectEachPutOnce(const std::string& what, const ExchangeFigures& figures, int puts);

}  // namespace kova_test
