#pragma once

#include <string>

namespace kova_test {

// Runs `script` with Debian's /usr/bin/python3 (which has python3-cryptography),
// feeding `input` on standard input. Returns standard output; throws
// std::runtime_error with the output when the script fails.
std::string runPython(const std::string& script, const std::string& input = "");

// Runs a shell command; returns its exit status and fills `output` with its
// standard output and error.
int runCommand(const std::string& command, std::string* output = nullptr);

}  // namespace kova_test
