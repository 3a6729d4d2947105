/*
 * Converts text between host code pages and PC encodings along two separate paths. The fixed pair
 * CP037 and ISO-8859-1 goes through two 256-entry tables filled on first use, which hostByte and
 * pcChar index and toHost and fromHost loop over; a failure while filling them aborts the process.
 * Any other code page goes through convertEach, which opens its own descriptor for each call and
 * shares nothing. It returns an empty string when iconv refuses the code page, so knownHostCcsid
 * is the way to find that out beforehand.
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
  // Indexed by the ISO-8859-1 byte: entry 0x41 ("A") holds 0xC1.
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
    // There is room for one output byte, so a longer image fails with an error; outLeft catches
    // the case where iconv succeeds but writes nothing.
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
  // A function-local static is initialised once even when threads race here. The two initialisers
  // must stay in field order, toHost before toPc.
  static const Tables t{buildTable("CP037", "ISO-8859-1"), buildTable("ISO-8859-1", "CP037")};
  return t;
}

// Converts with a fresh descriptor, one character at a time, so that an unconvertible one
// is replaced and the rest still converts.
std::string convertEach(std::string_view in, const char* to, const char* from, char substitute,
                        size_t charBytes) {
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  while (!in.empty()) {
    char buffer[16];
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    // One source character: a byte of a single-byte page, or one UTF-8 sequence.
    size_t one = charBytes;
    // A charBytes of 0 means UTF-8, where the lead byte gives the length: 0xC3 is below 0xE0, so
    // two bytes are taken.
    if (charBytes == 0) {
      unsigned char lead = static_cast<unsigned char>(in[0]);
      one = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      // A sequence cut off at the end of the text must not reach past it.
      if (one > in.size()) one = in.size();
    }
    srcLeft = one;
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      out.push_back(substitute);
      // Puts the descriptor back in its initial state, so the failed character cannot affect the
      // next one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buffer, sizeof buffer - dstLeft);
    }
    in.remove_prefix(one);
  }
  iconv_close(cd);
  return out;
}

// iconv's names have at least three digits here: 37 becomes "CP037", 500 becomes "CP500".
std::string iconvName(int ccsid) {
  return "CP" + std::string(ccsid < 100 ? "0" : "") + std::to_string(ccsid);
}

}  // namespace

bool knownHostCcsid(int ccsid) {
  iconv_t cd = iconv_open("UTF-8", iconvName(ccsid).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string utf8FromHost(std::span<const uint8_t> bytes, int ccsid) {
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return convertEach(in, "UTF-8", iconvName(ccsid).c_str(), '?', 1);
}

std::vector<uint8_t> hostFromUtf8(std::string_view text, int ccsid, size_t length) {
  std::string host = convertEach(text, iconvName(ccsid).c_str(), "UTF-8", '\x6F', 0);
  // With CCSID 37 and length 4, "AB" becomes C1 C2 40 40.
  host.resize(length, '\x40');
  return std::vector<uint8_t>(host.begin(), host.end());
}

uint8_t hostByte(char c) {
  // char may be signed, so without the cast a byte from 0x80 up would give a wrong index.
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
