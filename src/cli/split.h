// cli/split.h: splitting a command line into words, in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qarvo::cli {

class Context;

// The interpreter's word limit: at most 127 words per line.
inline constexpr unsigned kMaxArgs = 128;

// Splits line in place into words separated by blanks and tabs. A double quote opens a word that
// runs to the next double quote (blanks kept, quotes removed; text of the word before the quote is
// dropped). A backslash takes the next character literally, except a b f n r t v, which become the
// control characters. The words view into line. Returns the number of words, or -400 after
// "Too many arguments (max %u)\n" when max or more words are given.
int split_args(Context& ctx, std::string& line, std::vector<std::string_view>& words,
               unsigned max = kMaxArgs);

}  // namespace qarvo::cli
