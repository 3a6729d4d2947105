/*
 * Translates text between ISO-8859-1 and CCSID 37 by table look-up. The first conversion builds
 * both 256-entry tables through iconv, and later ones just index them. The string converters go
 * one character at a time through the single-byte functions, so a result is as long as its input.
 */
#include "codepage.h"

#include <iconv.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace hostsim {
namespace {

// Both directions of the single-byte mapping, built once with iconv so that every later
// conversion is a table look-up (iconv descriptors are not safe to share between threads).
struct Tables {
  std::array<uint8_t, 256> toHost{};
  std::array<uint8_t, 256> toPc{};
};

std::array<uint8_t, 256> buildTable(const char* to, const char* from) {
  std::array<uint8_t, 256> table{};
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "ztk-hostsim: iconv cannot convert %s to %s\n", from, to);
    std::abort();
  }
  for (int i = 0; i < 256; ++i) {
    char in = static_cast<char>(i);
    char out = 0;
    char* inp = &in;
    char* outp = &out;
    size_t inLeft = 1;
    size_t outLeft = 1;
    // An unused output byte counts as a failure too, since iconv can succeed without writing
    // anything.
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || outLeft != 0) {
      std::fprintf(stderr, "ztk-hostsim: iconv has no image of byte 0x%02X\n", i);
      std::abort();
    }
    table[static_cast<size_t>(i)] = static_cast<uint8_t>(out);
  }
  iconv_close(cd);
  return table;
}

const Tables& tables() {
  // The initialiser order must match the members: toHost first, then toPc.
  static const Tables t{buildTable("CP037", "ISO-8859-1"), buildTable("ISO-8859-1", "CP037")};
  return t;
}

}  // namespace

uint8_t hostByte(char c) {
  // The cast keeps characters from 0x80 up from becoming negative indexes where char is signed.
  return tables().toHost[static_cast<uint8_t>(c)];
}

char pcChar(uint8_t b) {
  return static_cast<char>(tables().toPc[b]);
}

std::vector<uint8_t> toHost(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (char c : text) out.push_back(hostByte(c));
  return out;
}

std::string fromHost(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) out.push_back(pcChar(b));
  return out;
}

}  // namespace hostsim
