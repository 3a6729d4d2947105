// The pass-through password encoder keeps its call contract: new storage per result,
// the byte count of a binary ticket, null for a missing password.
#include <ztk/ztkpdata.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(PassData, TicketsAreTheGivenPasswordInNewStorage) {
  const char* passwords[] = {"SECRET", "", "EIGHTCHR", "A LONGER PASSWORD"};
  for (const char* pw : passwords) {
    ZTKPassData encoder(8);
    EXPECT_EQ(encoder.fieldLength, 8);
    char* text = encoder.encrypt2Text("USER01", pw);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, pw);
    EXPECT_STREQ(text, pw);
    int length = -1;
    char* bin = encoder.encrypt2Bin("USER01", pw, &length);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(length, static_cast<int>(std::strlen(pw)));
    EXPECT_EQ(std::string(bin, static_cast<std::size_t>(length)), pw);
    std::free(text);
    std::free(bin);
  }
}

TEST(PassData, AMissingPasswordGivesNoTicket) {
  ZTKPassData encoder(8);
  EXPECT_EQ(encoder.encrypt2Text("USER01", nullptr), nullptr);
  int length = 5;
  EXPECT_EQ(encoder.encrypt2Bin("USER01", nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(encoder.encrypt2Bin("USER01", "PW", nullptr), nullptr);
  char* text = encoder.encrypt2Text(nullptr, "PW");  // the user ID plays no part
  EXPECT_STREQ(text, "PW");
  std::free(text);
}

}  // namespace
