#pragma once

#include <string>

namespace kova_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// dropped.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole content of a file ("" when it cannot be read) / write a file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace kova_test
