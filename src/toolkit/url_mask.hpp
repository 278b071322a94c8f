#pragma once
// Hiding the password of URLs with user information in printed text.
#include <string>
#include <string_view>

namespace qzbp {

// Every URL in `text` with user information ("http://user:pw@host") shown
// with its password part replaced by `mask` ("http://user:******@host"); a
// user without a password stays as it is. The rest of the text is unchanged.
std::string mask_url_password(std::string_view text, std::string_view mask = "******");

}  // namespace qzbp
