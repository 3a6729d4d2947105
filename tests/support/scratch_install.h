// ScratchInstall: a temporary installation of the driver for a test, a fuzz target or a
// benchmark, removed again with the object:
//
//   <root>/base/samples/Txrzepa/Portico/   the conversion tables, trace/ and ztkdata/
//   <root>/registry                        the driver's key, BASE_DIR naming <root>/base
//
//   ztktest::ScratchInstall install;               // ZTK_REGISTRY names its registry
//   ztktest::ScratchInstall site({.prefix = "ztkcgi", .setRegistry = false});
//
// The tables come from $ZTK_SOURCE_DIR/tables, else from the macro ZTK_SOURCE_DIR.  Throws
// std::runtime_error when the folder cannot be made.  Header-only, POSIX.
#ifndef ZTK_TESTS_SUPPORT_SCRATCH_INSTALL_H
#define ZTK_TESTS_SUPPORT_SCRATCH_INSTALL_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ztktest {

class ScratchInstall {
 public:
  struct Options {
    std::string prefix = "ztkdrv";  // the folder is /tmp/<prefix>-XXXXXX
    bool copyTables = false;        // copies of the tables rather than links to them
    bool setRegistry = true;        // ZTK_REGISTRY names the registry while the object lives
  };

  ScratchInstall() : ScratchInstall(Options{}) {}
  explicit ScratchInstall(const Options& options) : setRegistry_(options.setRegistry) {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/" + options.prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    root_ = tmpl;
    base_ = root_ / "base";
    dir_ = base_ / "samples" / "Txrzepa" / "Portico";
    fs::create_directories(dir_ / "trace");
    fs::create_directories(dir_ / "ztkdata");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sourceDir() / "tables", ec)) {
      if (e.path().extension() != ".tbl") continue;
      if (options.copyTables)
        fs::copy_file(e.path(), dir_ / e.path().filename());
      else
        fs::create_symlink(e.path(), dir_ / e.path().filename());
    }
    registry_ = root_ / "registry";
    writeRegistry("BASE_DIR = REG_SZ:" + base_.string() + "\n");
    if (setRegistry_) setenv("ZTK_REGISTRY", registry_.c_str(), 1);
  }
  ~ScratchInstall() {
    if (setRegistry_) unsetenv("ZTK_REGISTRY");
    std::error_code ec;
    if (!kept_) std::filesystem::remove_all(root_, ec);
  }
  ScratchInstall(const ScratchInstall&) = delete;
  ScratchInstall& operator=(const ScratchInstall&) = delete;

  static std::filesystem::path sourceDir() {
    const char* src = std::getenv("ZTK_SOURCE_DIR");
    return src != nullptr ? std::filesystem::path(src) : std::filesystem::path(ZTK_SOURCE_DIR);
  }

  // Replaces the values of the driver's key in `file` (the registry unless told otherwise)
  // with `values` (lines "NAME = TYPE:payload").
  void writeRegistry(const std::string& values) const { writeRegistry(registry_, values); }
  static void writeRegistry(const std::filesystem::path& file, const std::string& values) {
    std::ofstream(file) << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n" << values;
  }
  void removeRegistry() const { std::filesystem::remove(registry_); }
  // The installation directory as the driver names it (ends with "/").
  std::string installDir() const { return dir_.string() + "/"; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& registry() const { return registry_; }
  std::filesystem::path stateDir() const { return dir_ / "ztkdata"; }

  std::filesystem::path tracePath(const std::string& name) const {
    return dir_ / "trace" / (name + ".tmp");
  }
  // Switches the trace log of `name` on (an empty log), or off (none).
  void enableTrace(const std::string& name) const { std::ofstream(tracePath(name)); }
  void disableTrace(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(tracePath(name), ec);
  }
  // Removes every file of ztkdata/ (the conversations' state files).
  void clearState() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stateDir(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  std::string readTrace(const std::string& name) const {
    std::ifstream in(tracePath(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // For a process that ends without running destructors (libFuzzer): a child removes the
  // folder once this process has gone, which it sees as the end of a pipe whose write end
  // only this process holds.  Aborts when it cannot be set up.
  void removeAfterExit() const {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) std::abort();
    const std::string dir = root_.string();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      close(alive[1]);
      char c = 0;
      while (read(alive[0], &c, 1) != 0) {
      }
      execl("/bin/rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(alive[0]);  // the write end stays open until this process ends
  }

  // Leaves the folder in place when the object goes, for a look at it afterwards.
  void keep() { kept_ = true; }

 private:
  bool setRegistry_;
  bool kept_ = false;
  std::filesystem::path root_, base_, dir_, registry_;
};

}  // namespace ztktest

#endif
