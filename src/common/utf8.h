#pragma once
// Strict UTF-8 as every text on the wire must be: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

#include "common/bytes.h"

namespace tolvane {

// Longest prefix of `text` that is valid UTF-8 and at most `max` bytes; it
// never ends inside a character.
std::string_view utf8Prefix(std::string_view text, std::size_t max);

// Length in bytes of the valid character that starts `text`; 0 when none
// does (empty text, a stray or truncated byte, an overlong form, ...).
std::size_t utf8CharacterLength(std::string_view text);

bool isValidUtf8(std::string_view text);
bool isValidUtf8(ByteView bytes);

}  // namespace tolvane
