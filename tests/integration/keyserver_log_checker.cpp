#include "keyserver_log_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/python.h"

namespace kova_test {

Json::Value checkKeyServerLog(unsigned short port, const std::string& data_dir,
                              const std::string& api_key, const std::vector<std::string>& uids) {
  Json::Value job;
  job["ca"] = data_dir + "/ca.pem";
  job["log_key"] = data_dir + "/log.pub";
  job["origin"] = KEYSERVER_LOG_ORIGIN;
  job["port"] = port;
  job["api_key"] = api_key;
  job["uids"] = Json::arrayValue;
  for (const std::string& uid : uids) job["uids"].append(uid);
  std::ifstream script_file(KOVA_KEYSERVER_LOG_CHECK);
  const std::string script((std::istreambuf_iterator<char>(script_file)),
                           std::istreambuf_iterator<char>());
  const std::string output = runPython(script, Json::writeString(Json::StreamWriterBuilder(), job));
  Json::Value report;
  std::string errors;
  std::istringstream in(output);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &report, &errors)) << output;
  return report;
}

}  // namespace kova_test
