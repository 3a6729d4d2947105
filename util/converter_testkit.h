// Test support for the converter tests: a scratch table directory that removes itself,
// and readers of the codes a ZTKError has recorded.
#ifndef ZTK_UTIL_CONVERTER_TESTKIT_H
#define ZTK_UTIL_CONVERTER_TESTKIT_H

#include <ztk/ZTKError.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ztk::testkit::converter {

namespace fs = std::filesystem;

// The shipped tables: the build tree's copy when the build made one, else the sources.
inline std::string realTables() {
#ifdef ZTK_BUILD_TABLES_DIR
  return ZTK_BUILD_TABLES_DIR;
#else
  return std::string(ZTK_SOURCE_DIR) + "/tables";
#endif
}

// A fresh directory under the system's temporary folder, removed with its contents.
class TableDir {
 public:
  TableDir() {
    std::string tmpl = (fs::temp_directory_path() / "ztkconv.XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TableDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TableDir(const TableDir&) = delete;
  TableDir& operator=(const TableDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }
  void write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    write(name, std::string(bytes.begin(), bytes.end()));
  }
  void remove(const std::string& name) const { fs::remove(path_ + "/" + name); }

 private:
  std::string path_;
};

// The codes of the error history, oldest first.
inline std::vector<int> codes(const ZTKError& e) {
  std::vector<int> out;
  for (int i = 0; i < e.count; ++i) out.push_back(e.entries[i].code);
  return out;
}

inline std::string bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace ztk::testkit::converter

#endif
