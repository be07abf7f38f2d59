// Setting up an identity registers its UID at the key server for good: what
// can be known to fail is refused before the server is asked, so a bad
// setting or UID never burns the UID.

#include <gtest/gtest.h>

#include <string>

#include "integration/zizirazur_fixture.h"
#include "orvex/exception.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

class IdentitySetup : public ZizirazurTest {};

TEST_F(IdentitySetup, AnUnwritableKeyPathRegistersNothing) {
  const std::string uid = newUid();
  const std::string config = configFile("alice");
  const std::string missing = clientDir() + "/no/such/dir";
  writeFile(config, readFile(config) + "key_path=" + missing + "\n");
  const std::string error = errorOf<orvex::IOException>(
      [&] { orvex::cryptobox::Zizirazur(uid, PASSWORD, config); });
  EXPECT_NE(error.find("cannot be stored at " + missing + "/" + uid + ".keypriv"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Nothing was registered."), std::string::npos) << error;
  // The UID is still free: with a usable key_path it registers.
  EXPECT_EQ(open(uid, "alice")->getUID(), uid);
}

TEST_F(IdentitySetup, AUidThatIsNoFileNameIsRefusedBeforeRegistering) {
  const std::string body(39, 'u');
  for (const std::string& bad : {"~" + body + "/", "~" + body + "\n", "~" + body + " "}) {
    const std::string error = errorOf<orvex::IllegalArgumentException>(
        [&] { open(bad, "bad"); });
    EXPECT_EQ(error.rfind("Not a valid UID: ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace kova_test
