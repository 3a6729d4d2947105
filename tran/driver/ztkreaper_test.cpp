// The reaper's ages: the command line's --older-than and the registry value "REAPAFTER".
#include <ztk/ZTKReaper.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ReaperAge, TextsAndTheirSeconds) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // 366d is the ceiling: parseAge tests n > kMaxAge / unit before it multiplies, so 367 > 366 is
  // refused without any overflow. The twenty nines already fail in from_chars as out of range.
  const Case cases[] = {
      {"30m", true, 1800},    {"90s", true, 90},        {"2h", true, 7200},
      {"1d", true, 86400},    {"600", true, 600},       {"0", true, 0},
      {"0s", true, 0},        {"366d", true, 31622400}, {"367d", false, 0},
      {"31622401", false, 0}, {"", false, 0},           {"m", false, 0},
      {"30M", false, 0},      {"30min", false, 0},      {"-5m", false, 0},
      {"+5m", false, 0},      {" 5m", false, 0},        {"5m ", false, 0},
      {"5.5h", false, 0},     {"1w", false, 0},         {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted text yields -1, so a value still at -1 shows that parseAge left the output
    // alone.
    int64_t got = -1;
    EXPECT_EQ(ZTKReaper::parseAge(c.text, &got), c.ok ? 1 : 0);
    EXPECT_EQ(got, c.ok ? c.seconds : -1) << "unchanged when refused";
  }
  // Null is turned away before a string_view is built from it, which would be undefined.
  int64_t got = -1;
  EXPECT_EQ(ZTKReaper::parseAge(nullptr, &got), 0);
}

TEST(ReaperAge, RegistryValueReapAfter) {
  char tmpl[] = "/tmp/ztkreap.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path registry = fs::path(tmpl) / "registry";
  setenv("ZTK_REGISTRY", registry.c_str(), 1);
  struct Case {
    const char* values;
    bool set;
    int64_t seconds;
  };
  // A bare 45 counts as seconds; REG_DWORD is refused for its type, whatever its number.
  const Case cases[] = {
      {"REAPAFTER = REG_SZ:30m\n", true, 1800},
      {"REAPAFTER = REG_SZ:45\n", true, 45},
      {"", false, 0},
      {"REAPAFTER = REG_SZ:0\n", false, 0},  // reaping every conversation at once: not a setting
      {"REAPAFTER = REG_SZ:soon\n", false, 0},
      {"REAPAFTER = REG_DWORD:1800\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // The temporary stream truncates the file and closes it at the end of this statement, so
    // reapAfter reads this case's values alone.
    std::ofstream(registry) << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n"
                            << "BASE_DIR = REG_SZ:/opt/ztk\n"
                            << c.values;
    int64_t got = -1;
    EXPECT_EQ(ZTKReaper::reapAfter(&got), c.set ? 1 : 0);
    EXPECT_EQ(got, c.set ? c.seconds : -1);
  }
  // Failed EXPECTs do not return, so this cleanup still runs and later tests do not inherit a
  // deleted path.
  unsetenv("ZTK_REGISTRY");
  fs::remove_all(tmpl);
}

}  // namespace
