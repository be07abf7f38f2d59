#pragma once

#include <cstddef>
#include <string>

namespace orvex::relay {

// Cuts the byte stream of a link into packets: "0", four length letters
// 'a'..'p' giving N, then N characters (the signed packet). A zero-length
// frame is skipped. Bytes that cannot start a frame mean the stream has lost
// its framing for good; the reader then reports kBroken and stays broken.
// A frame can hold at most 65,535 characters, so a sender that writes more
// than that under one header breaks the framing with the excess.
class FrameReader {
 public:
  enum class Status { kNeedMore, kPacket, kBroken };

  void append(const char* data, std::size_t size);
  // Takes the next complete packet (without its header) into `packet`.
  Status next(std::string& packet);
  // Bytes received and not yet taken.
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  bool headerIsValid(std::size_t available) const;

  std::string buffer_;
  std::size_t offset_ = 0;  // start of the unconsumed bytes in buffer_
  bool broken_ = false;
};

}  // namespace orvex::relay
