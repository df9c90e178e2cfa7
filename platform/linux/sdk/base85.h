/*
 * base85.h - the printable form of enciphered passwords.
 *
 * 85 printable ASCII characters that no INI reader, shell word or quoting rule
 * treats specially: every printable character except blank, '"', '#', ';',
 * '=', '[', ']', backslash, '\'' and '`'. Four bytes become five characters
 * (big-endian, most significant digit first); a last group of k bytes becomes
 * k + 1 characters.
 */
#ifndef ZELK_PLATFORM_SDK_BASE85_H
#define ZELK_PLATFORM_SDK_BASE85_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelk::detail {

size_t base85Length(size_t bytes);

std::string base85Encode(const unsigned char *data, size_t size);

/* false for a text that is not the encoding of any bytes (a character outside
 * the alphabet, a group above 32 bits, a stray last character, or a last group
 * not written the one way the encoder writes it). */
bool base85Decode(std::string_view text, std::vector<unsigned char> &bytes);

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_SDK_BASE85_H */
