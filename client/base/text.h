// Text helpers shared by every part of the client. Text is UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>

// `s` without the characters of the Unicode White_Space property at either
// end (ASCII blank, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000). Bytes that are not valid
// UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// `s` without any number of trailing "/".
std::string_view trimTrailingSlashes(std::string_view s);

// Whether `s` is valid UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool isValidUTF8(std::string_view s);

// Whether `s` holds a control character (U+0000 to U+001F, U+007F, U+0080 to
// U+009F).
bool hasControlCharacters(std::string_view s);

// `s` made safe to show on a terminal: every control character (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) and every byte that is not part of valid
// UTF-8 is written as a visible escape ("\x1b", "\u009b"). Text received from
// the network must pass through this before it reaches a terminal, so that a
// peer cannot send control sequences to the user's console. Everything else,
// Chinese text included, is kept as it is.
std::string escapeControls(std::string_view s);
