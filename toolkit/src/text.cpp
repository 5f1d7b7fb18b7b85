// Words on UTF-8 text that need no interpreter (see text.hpp).
#include "korva/text.hpp"

namespace korva {

bool has_lone_surrogate(std::string_view bytes) {
    for (std::size_t at = bytes.find('\xED'); at != std::string_view::npos; at = bytes.find('\xED', at + 1))
        if (at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) >= 0xA0) return true;
    return false;
}

std::string escape_lone_surrogates(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0xED && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
            const unsigned code = 0xD000u | ((static_cast<unsigned char>(bytes[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<unsigned char>(bytes[i + 2]) & 0x3Fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 15u]);
            i += 2;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

}  // namespace korva
