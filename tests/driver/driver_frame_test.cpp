// The driver's frame without a host: the installation directory, the conversion type, and
// the error list of a request whose installation cannot be found.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <ztk/ZTKTran.h>

#include "driver_fixture.h"

namespace {

using ztktest::ScratchInstall;
using ztktest::takeResult;

// Each row rewrites the registry value and asks again on the same ZTKTran, so a path remembered
// from an earlier row would fail the next one.
TEST(DriverPath, InstallationDirectoryFromTheRegistryValue) {
  ScratchInstall install;
  const std::string sub = "/samples/Txrzepa/Portico/";
  // The sub-path is 25 characters long: 233 + 25 = 258 is the longest path accepted, while 234 +
  // 25 = 259 is refused. A value of 300 is too long even before the sub-path is added.
  const std::string long233(233, 'd'), long234(234, 'd'), long300(300, 'd');
  struct Row {
    const char* what;
    std::string values;
    // No value means getZTKPath must return null.
    std::optional<std::string> path;
  };
  const Row rows[] = {
      {"plain", "BASE_DIR = REG_SZ:/opt/ztk\n", "/opt/ztk" + sub},
      {"trailing separator kept", "BASE_DIR = REG_SZ:/opt/ztk/\n", "/opt/ztk/" + sub},
      {"longest that fits", "BASE_DIR = REG_SZ:" + long233 + "\n", long233 + sub},
      {"one too long for the sub-path", "BASE_DIR = REG_SZ:" + long234 + "\n", std::nullopt},
      {"too long for the buffer", "BASE_DIR = REG_SZ:" + long300 + "\n", std::nullopt},
      {"missing", "OTHER = REG_SZ:/opt/ztk\n", std::nullopt},
      {"empty", "BASE_DIR = REG_SZ:\n", std::nullopt},
      {"number", "BASE_DIR = REG_DWORD:5\n", std::nullopt},
      {"expandable text", "BASE_DIR = REG_EXPAND_SZ:/opt/ztk\n", std::nullopt},
      {"binary", "BASE_DIR = REG_BINARY:2f6f7074\n", std::nullopt},
  };
  ZTKTran tran(nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    install.writeRegistry(row.values);
    char* path = tran.getZTKPath();
    if (row.path) {
      // Stops the test on null, since the comparison below reads the characters behind the
      // pointer.
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(path, *row.path);
    } else {
      EXPECT_EQ(path, nullptr);
    }
    // The caller owns the returned buffer and releases it with free, which also accepts the null
    // of the refused rows.
    std::free(path);
  }
  install.removeRegistry();
  EXPECT_EQ(tran.getZTKPath(), nullptr);
}

TEST(DriverPath, ConversionTypeSelectsTheLanguage) {
  // Types 0 to 13 map to the type plus one, so 13 gives 14; from 14 upwards the result is 0,
  // meaning no language.
  const std::pair<int, int> rows[] = {{0, 1},  {1, 2},   {7, 8},  {13, 14},
                                      {14, 0}, {100, 0}, {255, 0}};
  ZTKTran tran(nullptr);
  for (auto [type, language] : rows)
    EXPECT_EQ(tran.mapCONVType(static_cast<CONVType>(type)), language) << "type " << type;
  // Mapping a type must not open a converter.
  EXPECT_EQ(tran.converter, nullptr);
}

// Without the installation directory the request ends at once with 1000, carried through
// the termination step as its three records, and no trace log is touched.
TEST(DriverFrame, MissingInstallationGivesTheThreeRecordErrorList) {
  ScratchInstall install;
  // The log is written only if its file already exists, so it is created here; otherwise the empty
  // read at the end would prove nothing.
  install.enableTrace("trace");
  const char* registries[] = {"OTHER = REG_SZ:/x\n", "BASE_DIR = REG_DWORD:0x10\n", nullptr};
  for (const char* values : registries) {
    SCOPED_TRACE(values ? values : "no registry file");
    if (values)
      install.writeRegistry(values);
    else
      install.removeRegistry();
    ZTKTran tran(nullptr);
    // Null arguments will do, because the request ends before it needs either.
    auto r = takeResult(tran.doTXR(nullptr, nullptr));
    EXPECT_EQ(r.name, "ZTKErrOut");
    EXPECT_EQ(r.order, (std::vector<std::string>{"ErrCode", "ErrString", "ErrBuffer"}));
    EXPECT_EQ(r.code(), "1000");
    EXPECT_EQ(r.length["ErrCode"], 4);
    EXPECT_EQ(r.text(), "System information ZTKPATH missing or invalid.");
    EXPECT_EQ(r.length["ErrString"], static_cast<int>(r.text().size()));
    // Three records of 100 bytes, each a right-aligned code of 4 and a text of 96. The raw bytes
    // are compared first because records() drops the padding: "   0" becomes 0.
    ASSERT_EQ(r.buffer().size(), 300u);
    EXPECT_EQ(r.buffer().substr(0, 4), "   0");
    EXPECT_EQ(r.buffer().substr(4, 96), std::string(96, ' '));
    using Rec = std::pair<int, std::string>;
    EXPECT_EQ(r.records(),
              (std::vector<Rec>{{0, ""},
                                {1011, "Attempt to terminate Portico conversation failed."},
                                {1000, "System information ZTKPATH missing or invalid."}}));
    EXPECT_EQ(tran.converter, nullptr);
    EXPECT_EQ(install.readTrace("trace"), "");
  }
}

}  // namespace
