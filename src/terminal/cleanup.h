// Prompt handling and output cleanup: pure string functions applied to the
// rendered screen text of a command's output, and the token-budget cut.
#pragma once

#include <concepts>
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

// The same steps on a text the caller hands over (std::move): a step that
// changes nothing returns that very storage instead of a copy, so a chain
// `t = stripInjectedEcho(std::move(t), ...)` copies only where lines change.
namespace cleanup_detail {
template <class S>
concept OwnedString = std::same_as<S, std::string>;
StripResult stripPromptFromText(std::string&& text, std::string exitCode, int promptCount);
std::string stripInjectedEcho(std::string&& text, std::string_view command, std::string_view actualCommand);
std::string rewritePromptLine(std::string&& text, std::string_view command, std::string_view actualCommand);
std::string prependPromptToCommand(std::string&& text, std::string_view command, std::string_view actualCommand);
std::string colorizePrompts(std::string&& text);
}  // namespace cleanup_detail

template <cleanup_detail::OwnedString S>
StripResult stripPromptFromText(S&& text, std::string exitCode, int promptCount) {
  return cleanup_detail::stripPromptFromText(std::move(text), std::move(exitCode), promptCount);
}
template <cleanup_detail::OwnedString S>
std::string stripInjectedEcho(S&& text, std::string_view command, std::string_view actualCommand) {
  return cleanup_detail::stripInjectedEcho(std::move(text), command, actualCommand);
}
template <cleanup_detail::OwnedString S>
std::string rewritePromptLine(S&& text, std::string_view command, std::string_view actualCommand) {
  return cleanup_detail::rewritePromptLine(std::move(text), command, actualCommand);
}
template <cleanup_detail::OwnedString S>
std::string prependPromptToCommand(S&& text, std::string_view command, std::string_view actualCommand) {
  return cleanup_detail::prependPromptToCommand(std::move(text), command, actualCommand);
}
template <cleanup_detail::OwnedString S>
std::string colorizePrompts(S&& text) {
  return cleanup_detail::colorizePrompts(std::move(text));
}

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
// The same on lines handed over: the kept lines are moved, not copied.
std::vector<std::string> truncateLines(std::vector<std::string>&& lines, int32_t maxToken,
                                       std::string_view truncateFrom);

}  // namespace terminal
