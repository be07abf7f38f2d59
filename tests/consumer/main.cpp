// An application of the installed library: builds a record, writes it as
// JSON, reads it back and reads a setting, through public headers only.
#include <orvex/property_store.h>
#include <orvex/text.h>
#include <orvex/values.h>

#include <iostream>

int main() {
  orvex::Values message = orvex::Values::init("ACTION", "SYM_MSG");
  message["DATA"] = orvex::util::base64::encode("hello, group");
  const std::string text = orvex::util::json::encode(message);
  const orvex::Values back = orvex::util::json::decode(text);

  orvex::PropertyStore settings;
  settings.parse("nonce_validator_window_size=64");
  const int window = static_cast<int>(settings["nonce_validator_window_size"]);

  if (back != message || orvex::util::base64::decode(back.getString("DATA")) != "hello, group" ||
      window != 64) {
    std::cerr << "kova consumer: unexpected result\n";
    return 1;
  }
  std::cout << "kova consumer: ok\n";
  return 0;
}
