// What the tests of the conversation records share: the error history as (code, text)
// pairs, and one full record with its text.
#ifndef ZTK_TRAN_CONVSTATE_TESTKIT_H
#define ZTK_TRAN_CONVSTATE_TESTKIT_H

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>

#include <string>
#include <utility>
#include <vector>

namespace ztk::testkit::convstate {

using Entry = std::pair<int, std::string>;

// The error history as (code, text) pairs, texts without their blank padding.
inline std::vector<Entry> history(const ZTKError& e) {
  std::vector<Entry> out;
  for (int i = 0; i < e.count; ++i) {
    std::string text(e.entries[i].text, sizeof e.entries[i].text);
    text.erase(text.find_last_not_of(' ') + 1);
    out.emplace_back(e.entries[i].code, text);
  }
  return out;
}

// A location entry and the code after it.
inline std::vector<Entry> at(const char* where, int code, const char* text) {
  return {{0, where}, {code, text}};
}

inline const unsigned char kP1[8] = {0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
inline const unsigned char kP2[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The text of the record that fill() makes.
inline const char kFilled[] =
    "12AB34CD\n1\n128\n4294967295\n4294967295\nZTKIC9DW\n5000000000\n999\nACCTL2\n"
    "host.example\n7001\nTXR1\n";

inline void fill(ZTKConvState& s, ZTKError& e) {
  s.setConvID("12AB34CD", &e);
  s.setConvIDP1(kP1);
  s.setConvIDP2(kP2);
  s.setRUName("ZTKIC9DW", &e);
  s.setDateTime(5000000000);  // after 2038
  s.setMillisecs(999);
  s.setInLPageName("ACCTL2", &e);
  s.setZTKTerm("ZTKCONT", &e);
  s.setHostName("host.example", &e);
  s.setPort(7001);
  s.setDataStore("TXR1", &e);
}

}  // namespace ztk::testkit::convstate

#endif
