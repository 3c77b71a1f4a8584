// The virtual screen: raw terminal output in, the lines a person would see
// out, colour (SGR) sequences kept. Pure functions, no state between calls.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// Removes OSC sequences (ESC ']' ... BEL or ESC '\'); an unterminated one is
// removed to the end of the text.
std::string filterTerminalOutput(std::string_view text);

// Removes CSI sequences (ESC '[' ... final byte 0x40-0x7E); an unterminated
// one is removed to the end of the text.
std::string stripANSI(std::string_view s);

// Plays `text` onto an empty screen `cols` wide (0 or less: no wrapping) and
// returns the rendered lines joined with LF, scrollback of full clears first
// (its last 2000 lines). Never fails; malformed input has fixed outcomes.
// Caps: cursor moves stop at row/column index 16383 and never go negative;
// blank padding and skipped rows that the input does not pay for are limited
// to 2 MiB of screen per call (then writes land at the row's end / the next
// new row). Working storage is kept per thread between calls (cells up to 4 MiB,
// other buffers up to 2 MiB), since a command's output is re-rendered on the same thread.
std::string processTerminalOutput(std::string_view text, int cols);

}  // namespace terminal
