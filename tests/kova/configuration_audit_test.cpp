/*
 * Checks what auditConfiguration logs for a config file with given content and permission bits.
 * Each case writes the file, applies its mode with chmod, loads it through PropertyStore and
 * audits it under a fresh log capture. It then checks that every expected warning was logged and
 * that no forbidden text appeared.
 */
#include "kova/configuration_audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvex::kova {
namespace {

// One audit case. A private_api_key file expects the exposure warning at 0644 and 0640, but not at
// 0600.
struct Audit {
  std::string content;
  mode_t mode;
  std::vector<std::string> warnings;  // each must be logged
  std::vector<std::string> absent;    // none may be
};

TEST(ConfigurationAudit, WarnsAboutUnknownKeysAndSecretsOthersCanRead) {
  kova_test::TempDir dir;
  const std::string path = dir.file("app.config");
  const std::string unknownLine = "Unknown setting 'automatic_query_enabeld' in " + path + ", line 2";
  const std::string exposed = path + " holds secrets (private_api_key) and can be read";
  const Audit cases[] = {
      {"automatic_query_enabled=true\nautomatic_query_enabeld=false\n", 0600, {unknownLine}, {exposed}},
      {"private_api_key=0123\nbackend_port=7700\n", 0644, {exposed}, {"Unknown setting"}},
      {"private_api_key=0123\n", 0640, {exposed}, {}},
      {"private_api_key=0123\n", 0600, {}, {exposed}},
      {"backend_IP=127.0.0.1\n", 0644, {}, {"holds secrets", "Unknown setting"}},
      // Peer-chosen bytes never reach the log as they are.
      {"bad\x1b[2Jkey=1\n", 0600, {"Unknown setting 'bad?[2Jkey'"}, {"\x1b[2J"}},
  };
  for (const Audit& c : cases) {
    SCOPED_TRACE(c.content);
    kova_test::writeFile(path, c.content);
    // chmod runs after writeFile on each pass, so each case gets its own mode. Without the mode,
    // the exposure checks would mean nothing, so a failure stops the test.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Made inside the loop, so absent-text checks see only this case's log lines.
    kova_test::LogCapture capture;
    auditConfiguration(PropertyStore::load(path));
    for (const std::string& line : c.warnings) EXPECT_TRUE(kova_test::logged(capture, line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(kova_test::logged(capture, line)) << line;
  }
}

}  // namespace
}  // namespace orvex::kova
