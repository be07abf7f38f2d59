/*
 * Joins directory and file, adding '/' only when the directory is non-empty and lacks one.
 */
#include "orvex/text.h"

namespace orvex::util {

std::string getPath(const std::string& directory, const std::string& file) {
  if (directory.empty()) return file;
  if (directory.back() == '/') return directory + file;
  return directory + "/" + file;
}

}  // namespace orvex::util
