/*
 * Parses HTTP request header blocks out of a growing buffer, takes the packet out of a /packet/
 * target, and builds plain-text responses. append() collects bytes; each next() looks for the
 * blank line, checks only the request line, and erases the whole block, so other headers are never
 * examined and whatever follows begins the next request.
 */
#include "http_form.h"

namespace orvex::relay {
namespace {

constexpr const char* LINE_END = "\r\n";
constexpr const char* HEADER_END = "\r\n\r\n";
constexpr std::size_t HEADER_END_LENGTH = 4;

bool parseRequestLine(const std::string& line, HttpRequest& request) {
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  // A line with no space, only one space or a leading space is refused. "GET / HTTP/1.1" splits at
  // 3 and 5, giving target "/"; spaces inside the target stay in it.
  if (firstSpace == std::string::npos || lastSpace == firstSpace || firstSpace == 0) return false;
  request.method = line.substr(0, firstSpace);
  request.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  request.version = line.substr(lastSpace + 1);
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return false;
  return !request.target.empty() && request.target.front() == '/';
}

}  // namespace

void HttpRequestReader::append(const char* data, std::size_t size) {
  if (!broken_) buffer_.append(data, size);
}

HttpRequestReader::Status HttpRequestReader::next(HttpRequest& request) {
  if (broken_) return Status::kBroken;
  const auto end = buffer_.find(HEADER_END);
  if (end == std::string::npos) {
    if (buffer_.size() > MAX_REQUEST_BYTES) broken_ = true;
    return broken_ ? Status::kBroken : Status::kNeedMore;
  }
  // The first CR LF always lies at or before `end`, so the request line is always found.
  if (end > MAX_REQUEST_BYTES ||
      !parseRequestLine(buffer_.substr(0, buffer_.find(LINE_END)), request)) {
    broken_ = true;
    return Status::kBroken;
  }
  buffer_.erase(0, end + HEADER_END_LENGTH);
  return Status::kRequest;
}

bool packetFromTarget(const std::string& target, std::string& packet) {
  const std::string prefix = HTTP_PACKET_PATH;
  if (target.compare(0, prefix.size(), prefix) != 0) return false;
  const auto query = target.find('?', prefix.size());
  // "/packet/abc?format=packet" gives "abc"; with no '?', everything after the prefix is kept.
  packet = target.substr(prefix.size(),
                         query == std::string::npos ? std::string::npos : query - prefix.size());
  return !packet.empty();
}

std::string renderHttpResponse(int status, const std::string& reason, const std::string& body,
                               bool close) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + LINE_END;
  response += "Content-Type: text/plain\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + LINE_END;
  if (close) response += "Connection: close\r\n";
  response += LINE_END;
  response += body;
  return response;
}

}  // namespace orvex::relay
