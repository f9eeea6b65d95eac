#pragma once
#include <string>
#include <string_view>

namespace quillory {

// Replaces every ill-formed UTF-8 sequence with U+FFFD (one per maximal
// subpart, as browsers' TextDecoder does).
std::string repair_utf8(std::string_view bytes);

std::string latin1_to_utf8(std::string_view bytes);
// Code points above U+00FF become '?'. `utf8` must be well formed.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace quillory
