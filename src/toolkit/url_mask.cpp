#include "toolkit/url_mask.hpp"

namespace qzbp {

std::string mask_url_password(std::string_view text, std::string_view mask) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) break;
        const std::size_t auth = scheme_end + 3;
        // the authority ends at the path, query, fragment or any blank
        std::size_t auth_end = auth;
        while (auth_end < text.size() &&
               std::string_view("/?#\\ \t\r\n\"'").find(text[auth_end]) == std::string_view::npos)
            ++auth_end;
        const std::string_view authority = text.substr(auth, auth_end - auth);
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            out.append(text.substr(pos, auth + colon + 1 - pos));
            out.append(mask);
            pos = auth + at;
        } else {
            out.append(text.substr(pos, auth_end - pos));
            pos = auth_end;
        }
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace qzbp
