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

std::string surrogate_escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The length of a valid sequence at i (surrogates in their 3-byte form count as valid), 0 for none.
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        if (n > 1) {
            if (i + n > bytes.size()) n = 0;
            for (std::size_t k = 1; n && k < n; ++k)
                if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0u) != 0x80u) n = 0;
            const auto second = n ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            if ((b == 0xE0 && second < 0xA0) || (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F))
                n = 0;  // overlong, or past U+10FFFF
        }
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {  // U+DC00 + the byte, in UTF-8's 3-byte form
            out.push_back(static_cast<char>(0xED));
            out.push_back(static_cast<char>(0xB0u | (b >> 6)));
            out.push_back(static_cast<char>(0x80u | (b & 0x3Fu)));
            ++i;
        }
    }
    return out;
}

namespace {
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u; }
}  // namespace

std::size_t char_count(std::string_view bytes) {
    std::size_t n = 0;
    for (char b : bytes) n += !is_continuation(b);
    return n;
}

std::size_t char_prefix(std::string_view bytes, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at)
        if (!is_continuation(bytes[at]) && seen++ == chars) return at;
    return bytes.size();
}

std::string clipped(std::string_view bytes, std::size_t limit) {
    // Each character takes at least one byte: a text this short has few enough.
    if (bytes.size() <= limit) return std::string(bytes);
    const std::size_t chars = char_count(bytes);
    if (chars <= limit) return std::string(bytes);
    std::string out(bytes.substr(0, char_prefix(bytes, limit)));
    out += "... (";
    out += std::to_string(chars);
    out += " characters)";
    return out;
}

}  // namespace korva
