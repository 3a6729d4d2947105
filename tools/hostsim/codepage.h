// Host code page text for the simulator: CCSID 37 <-> ISO-8859-1, through iconv(3).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

// Converts PC text (ISO-8859-1) to host bytes (CCSID 37); every byte has an image.
std::vector<uint8_t> toHost(std::string_view text);

// Converts host bytes (CCSID 37) back to PC text (ISO-8859-1).
std::string fromHost(std::span<const uint8_t> bytes);

// User data in another host code page (CCSID `ccsid`, iconv's "CPnnn"), against UTF-8 text:
// the host bytes as UTF-8 (a byte without a character becomes "?"), and UTF-8 text as
// exactly `length` host bytes, cut or padded with host blanks (a character the code page
// cannot hold becomes the host's "?").
bool knownHostCcsid(int ccsid);
std::string utf8FromHost(std::span<const uint8_t> bytes, int ccsid);
std::vector<uint8_t> hostFromUtf8(std::string_view text, int ccsid, size_t length);

// The host image of one PC character, and the PC character of one host byte.
uint8_t hostByte(char c);
char pcChar(uint8_t b);

}  // namespace hostsim
