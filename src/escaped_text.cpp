// Texts of callers, stored files and programs made fit for a terminal and a
// log line: what a terminal would obey, or would not show, is written as hex.
#include <stdio.h>

#include <new>
#include <string>
#include <string_view>

#include "zelkmount.h"

namespace {

struct CodeRange {
    unsigned long first;
    unsigned long last;
};

/* Characters a terminal does not show but obeys, or that make a name look
 * like another: the C0 controls and DEL, the C1 controls (which steer a
 * terminal as the C0 ones do), the line and paragraph separators, the
 * interlinear annotation marks, and every character Unicode marks
 * default-ignorable (bidirectional overrides, embeddings, isolates and marks,
 * zero-width ones, joiners, fillers, variation selectors, tags). */
constexpr CodeRange kUnseen[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool isUnseen(unsigned long code)
{
    for (const CodeRange &range : kUnseen)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

/* The length of the character that starts at the byte when it is valid UTF-8
 * (shortest form, no surrogate, at most U+10FFFF) and shown, else 0. */
size_t shownCharacterLength(std::string_view text, size_t at)
{
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return 0;
    unsigned long code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid && !isUnseen(code) ? length : 0;
}

std::string escaped(std::string_view text, zelk_escape_mode mode)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const bool wordBreaker = c == ' ' || c == '\\';
        if (size_t length = shownCharacterLength(text, at); length != 0 && !(mode == ZELK_ESCAPE_WORD && wordBreaker)) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        char hex[5];
        snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
        ++at;
    }
    return out;
}

} // namespace

std::string zelkEscapeText(std::string_view text, zelk_escape_mode mode)
{
    try {
        return escaped(text, mode);
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}
