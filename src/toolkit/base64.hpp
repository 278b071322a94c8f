#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <string>
#include <string_view>

#include "toolkit/bytes.hpp"

namespace qzbp {

std::string base64_encode(ByteView bytes);
// Appends the encoding of `bytes` to `out`.
void base64_encode_append(ByteView bytes, std::string& out);

// Strict decoding: the length must be a multiple of 4, only the alphabet is
// accepted (no whitespace), and "=" may appear only as the last one or two
// characters. Throws ValueError("invalid base64: ...") otherwise.
Bytes base64_decode(std::string_view text);

}  // namespace qzbp
