#include "frame_reader.h"

#include <algorithm>

#include "outbox/util.h"

namespace orvex::relay {

using outbox::Util;

void FrameReader::append(const char* data, std::size_t size) {
  // Compact once the consumed prefix dominates, so the buffer stays near one
  // frame plus one read.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(data, size);
}

// Checks the header characters that have arrived so far, so that garbage is
// refused at its first byte instead of after five.
bool FrameReader::headerIsValid(std::size_t available) const {
  const std::size_t checked = std::min(available, Util::HEADER_LENGTH);
  for (std::size_t i = 0; i < checked; ++i) {
    const char c = buffer_[offset_ + i];
    if (i == 0 ? c != Util::HEADER_MARK : (c < 'a' || c > 'p')) return false;
  }
  return true;
}

FrameReader::Status FrameReader::next(std::string& packet) {
  while (!broken_) {
    const std::size_t available = buffered();
    if (available == 0) return Status::kNeedMore;
    if (!headerIsValid(available)) {
      broken_ = true;
      break;
    }
    if (available < Util::HEADER_LENGTH) return Status::kNeedMore;
    const auto length = static_cast<std::size_t>(
        Util::unpack(buffer_.substr(offset_ + 1, Util::HEADER_LENGTH - 1)));
    if (available < Util::HEADER_LENGTH + length) return Status::kNeedMore;
    packet.assign(buffer_, offset_ + Util::HEADER_LENGTH, length);
    offset_ += Util::HEADER_LENGTH + length;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    if (length > 0) return Status::kPacket;
  }
  return Status::kBroken;
}

}  // namespace orvex::relay
