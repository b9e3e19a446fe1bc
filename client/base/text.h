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
// U+009F) or a format character (general category Cf of Unicode 15.0: U+00AD,
// U+0600 to U+0605, U+061C, U+06DD, U+070F, U+0890, U+0891, U+08E2, U+180E,
// U+200B to U+200F, U+202A to U+202E, U+2060 to U+2064, U+2066 to U+206F,
// U+FEFF, U+FFF9 to U+FFFB, U+110BD, U+110CD, U+13430 to U+1343F, U+1BCA0 to
// U+1BCA3, U+1D173 to U+1D17A, U+E0001, U+E0020 to U+E007F).
bool hasControlOrFormatCharacters(std::string_view s);

// `s` made safe to show on a terminal: every control and format character
// (see hasControlOrFormatCharacters) and every byte that is not part of valid
// UTF-8 is written as a visible escape: "\x1b" for ASCII controls and stray
// bytes, "\u009b" and "\u202e" above them, "\U000e0001" past U+FFFF. Text
// received from the network must pass through this before it reaches a
// terminal, so that a peer can neither send control sequences to the user's
// console nor make the shown text read differently from what it is (a bidi
// override, a zero-width space). Everything else, Chinese text included, is
// kept as it is.
std::string escapeForTerminal(std::string_view s);
