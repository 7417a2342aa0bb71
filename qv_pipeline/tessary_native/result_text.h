#pragma once

// Texts written into the caller's fixed-size result buffers.

#include <cstddef>
#include <string_view>

namespace qv::tessary {

// Copies the text into the buffer, always ending with a zero byte inside it.
// A text that does not fit is cut at a UTF-8 character boundary and ends in
// "..." so that a reader sees it was cut.
void copy_text(char* buffer, std::size_t capacity, std::string_view text) noexcept;

// Copies the whole text, or leaves an empty text when it does not fit: a cut
// path would name the wrong file.
void copy_whole_text(char* buffer, std::size_t capacity, std::string_view text) noexcept;

}  // namespace qv::tessary
