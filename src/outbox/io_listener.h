#pragma once

namespace orvex::outbox {

// What a socket wrapper (IOWrapper) reports to its endpoint. Every call comes
// on the wrapper's worker thread, one at a time.
class IOListener {
 public:
  // The TCP connection has been established.
  virtual void onConnect() = 0;
  // The bytes in [begin, end) have arrived; the range is valid only during
  // the call. Chunks have any size from one byte up.
  virtual void onInput(const char* begin, const char* end) = 0;
  // A connection attempt failed or an established connection was lost.
  virtual void onDrop() = 0;

 protected:
  ~IOListener() = default;
};

}  // namespace orvex::outbox
