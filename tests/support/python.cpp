/*
 * Runs shell commands and Python scripts for tests and captures their combined output.
 */
#include "support/python.h"

#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

#include "support/temp_dir.h"

namespace kova_test {

int runCommand(const std::string& command, std::string* output) {
  // 2>&1 merges standard error into the pipe, and the output is read to end of file before pclose
  // waits for the command.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  // A command ended by a signal gives -1 rather than an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runPython(const std::string& script, const std::string& input) {
  // The script and its input are files in a temporary directory that is removed on return.
  TempDir dir;
  writeFile(dir.file("script.py"), script);
  writeFile(dir.file("input"), input);
  std::string output;
  const int status = runCommand("/usr/bin/python3 " + dir.file("script.py") + " < " + dir.file("input"), &output);
  if (status != 0) throw std::runtime_error("python failed (" + std::to_string(status) + "): " + output);
  return output;
}

}  // namespace kova_test
