// Runs the C program kit_program (built as C, linked to libkova.so only)
// against `kova serve` on ephemeral ports, and checks that it got through.

#include <gtest/gtest.h>

#include "cli/kova_process.h"
#include "cli/serve_fixture.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

TEST(CApi, KitProgramAgainstTheServers) {
  TempDir dir;
  Serve serve(dir.file("servers"));
  // The program's path relative to the tools directory, where runKova looks.
  const KovaResult result = runKova({dir.file("servers/client.config")}, std::chrono::seconds(240),
                                    KOVA_CAPI_PROGRAM);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("ALL PASSED"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace kova_test
