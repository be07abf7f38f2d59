// A small program that uses libkova.so through its public headers only.
#include <orvex/log.h>
#include <orvex/text.h>
#include <orvex/values.h>

#include <iostream>

int main() {
  orvex::Values message = orvex::Values::init("ACTION", "SYM_MSG");
  message["DATA"] = orvex::util::base64::encode("hello, group");
  const std::string text = orvex::util::json::encode(message);
  std::cout << text << "\n";

  const orvex::Values back = orvex::util::json::decode(text);
  std::cout << "data: " << orvex::util::base64::decode(back.getString("DATA")) << "\n";
  return back == message ? 0 : 1;
}
