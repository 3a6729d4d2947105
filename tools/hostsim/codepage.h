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

// The host image of one PC character, and the PC character of one host byte.
uint8_t hostByte(char c);
char pcChar(uint8_t b);

}  // namespace hostsim
