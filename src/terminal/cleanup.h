// Prompt handling and output cleanup: pure string functions applied to the
// rendered screen text of a command's output, and the token-budget cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terminal {

// The fixed text every shell prompt starts with.
inline constexpr std::string_view kPromptMarker = "__TAVRO_PROMPT__";

struct StripResult {
  std::string text;
  std::string exitCode;
  int promptCount = 0;
};

// Removes prompt markers, counting those with an exit code and keeping the
// last code seen; starts from the given exitCode and promptCount.
StripResult stripPromptFromText(std::string_view text, std::string exitCode, int promptCount);
std::string stripInjectedEcho(std::string_view text, std::string_view command,
                              std::string_view actualCommand);
std::string rewritePromptLine(std::string_view text, std::string_view command,
                              std::string_view actualCommand);
std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                   std::string_view actualCommand);
std::string colorizePrompts(std::string_view text);

bool looksLikePromptCommand(std::string_view line, std::string_view command,
                            std::string_view actualCommand);
// Rightmost last occurrence of "$ ", "# ", "% "; (-1, "") when none.
std::pair<int64_t, std::string_view> findPromptSeparator(std::string_view line);
// Leftmost first occurrence; (-1, "") when none.
std::pair<int64_t, std::string_view> findFirstPromptSeparator(std::string_view line);
bool looksLikePromptPath(std::string_view text);

// Token estimate of one line: its words, or ceil(code points / 4) without words.
int64_t estimateTokens(std::string_view line);
// Cuts whole lines to the budget; "front" (any case) keeps the end.
std::vector<std::string> truncateLines(const std::vector<std::string>& lines, int32_t maxToken,
                                       std::string_view truncateFrom);

}  // namespace terminal
