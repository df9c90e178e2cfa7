/*
 * Converts bytes to base 85 text and back, four bytes to five characters at a time. Encoding pads
 * a short last group with zero bytes and writes only the characters it needs; decoding pads with
 * the highest digit and then encodes the result again to refuse other spellings. Both directions
 * take their digits from the one alphabet, so changing it makes existing texts unreadable.
 */
#include "sdk/base85.h"

#include <stdint.h>

namespace zelk::detail {
namespace {

constexpr char kAlphabet[] = "!$%&()*+,-./0123456789:<>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_abcdefghijklmnopqrstuvwxyz{|}~";
static_assert(sizeof(kAlphabet) - 1 == 85, "the alphabet has 85 characters");

constexpr int kNotADigit = -1;

int digitOf(char c)
{
    // The reverse table is built once, on the first call; the cast to unsigned char keeps a
    // negative char from indexing before it.
    static const struct Table {
        int digits[256];
        Table()
        {
            for (int &digit : digits)
                digit = kNotADigit;
            for (int i = 0; i < 85; ++i)
                digits[static_cast<unsigned char>(kAlphabet[i])] = i;
        }
    } table;
    return table.digits[static_cast<unsigned char>(c)];
}

// Fills from the end because the remainder yields the lowest digit first. Five digits are enough:
// 85^5 is 4437053125, above 2^32.
void encodeGroup(uint32_t value, char out[5])
{
    for (int i = 4; i >= 0; --i) {
        out[i] = kAlphabet[value % 85];
        value /= 85;
    }
}

} // namespace

// Must agree with base85Encode, as encrypt sizes its result by it: 6 bytes give 5 + 3 = 8
// characters.
size_t base85Length(size_t bytes)
{
    size_t rest = bytes % 4;
    return bytes / 4 * 5 + (rest ? rest + 1 : 0);
}

std::string base85Encode(const unsigned char *data, size_t size)
{
    std::string text;
    text.reserve(base85Length(size));
    for (size_t at = 0; at < size; at += 4) {
        size_t count = size - at < 4 ? size - at : 4;
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | (i < count ? data[at + i] : 0u);
        char group[5];
        encodeGroup(value, group);
        text.append(group, count + 1);
    }
    return text;
}

bool base85Decode(std::string_view text, std::vector<unsigned char> &bytes)
{
    // A single left-over character cannot hold a whole byte.
    if (text.size() % 5 == 1)
        return false;
    std::vector<unsigned char> decoded;
    decoded.reserve(text.size() / 5 * 4 + 4);
    for (size_t at = 0; at < text.size(); at += 5) {
        size_t count = text.size() - at < 5 ? text.size() - at : 5;
        // Five digits can reach 4437053124, so 32 bits would wrap before the range check below.
        uint64_t value = 0;
        for (size_t i = 0; i < 5; ++i) {
            int digit = 84;  // a short last group is read as if padded with the highest digit
            if (i < count) {
                digit = digitOf(text[at + i]);
                if (digit == kNotADigit)
                    return false;
            }
            value = value * 85 + static_cast<uint64_t>(digit);
        }
        if (value > 0xFFFFFFFFull)
            return false;
        // The single byte 1 is written as digits 0 and 27. Padded with 84s they give 17195499,
        // whose top byte is 1; padded with zeros they would give 16581375 and a top byte of 0.
        // Digits 0 and 28 also yield 1, which the check below refuses.
        for (size_t i = 0; i + 1 < count; ++i)
            decoded.push_back(static_cast<unsigned char>(value >> (24 - 8 * i)));
    }
    /* A short last group has more than one spelling; only the encoder's counts,
     * so that every change of a character changes the bytes. */
    if (text.size() % 5 != 0 && base85Encode(decoded.data(), decoded.size()) != text)
        return false;
    // The caller's vector changes only on success.
    bytes = std::move(decoded);
    return true;
}

} // namespace zelk::detail
