// Small helpers of the interactive actions.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// Trims, then reads the text as the body of a double-quoted literal (\n, \x1b,
// \033, \u00e9, ...); on any error returns the trimmed text unchanged.
std::string decodeEscaped(std::string_view text);

// Control byte of a character: letters give 0x01..0x1A (case-insensitive),
// anything else its low eight bits.
unsigned char controlByte(char32_t c);

// True when the line (CSI sequences removed) ends in a prompt separator
// followed by nothing but white space.
bool isTrailingPrompt(std::string_view line);

}  // namespace terminal
