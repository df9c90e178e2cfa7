// The INI line syntax: reading one line, writing one header or pair.
#include "ini_syntax.h"

#include <string.h>

namespace zelk::core {
namespace {

// Turns one INI line into a kind with its name, key or value, and turns names and pairs back into
// lines. parseIniLine resets the result, drops a final CR and sends the trimmed text to
// parseHeader or parsePair; parsePair passes what follows the "=" to parseValue. When writing, the
// NeedsQuotes tests pick the texts the reader would otherwise change, and appendQuoted adds the
// escapes that readQuoted removes.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trimLeadingBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    return text;
}

// Reads a quoted text at the start of text (which begins with '"'). Returns
// the number of bytes taken, quotes included, or 0 when it is not closed.
size_t readQuoted(std::string_view text, std::string &decoded)
{
    decoded.clear();
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"')
            return i + 1;
        // For "a\"b" with its outer quotes, six characters, the backslash at 2 is skipped, the
        // quote at 3 is kept as text, and the quote at 5 closes, giving 6.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
            c = text[++i];
        decoded += c;
    }
    // Zero cannot be mistaken for success, since even an empty pair of quotes returns 2. decoded
    // may hold partial text here.
    return 0;
}

void parseHeader(std::string_view trimmed, IniLine &out)
{
    if (trimmed.size() < 2 || trimmed.back() != ']') {
        out.kind = IniLineKind::Malformed;
        out.fault = "section header without a closing \"]\"";
        return;
    }
    std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    out.kind = IniLineKind::Header;
    out.name = inner;
    if (inner.empty() || inner.front() != '"')
        return;
    size_t taken = readQuoted(inner, out.decodedName);
    // One test covers both faults: an unclosed quote gives 0, and "a"x takes 3 of 4 characters.
    if (taken != inner.size()) {
        out.kind = IniLineKind::Malformed;
        out.fault = "quoted section name not closed, or text after its closing quote";
        return;
    }
    // This views a string inside out itself, so a copied IniLine would still view the original's
    // string.
    out.name = out.decodedName;
}

bool parseValue(std::string_view rest, IniLine &out)
{
    // Trailing blanks went when the whole line was trimmed, so only the front is left to do.
    std::string_view value = trimLeadingBlanks(rest);
    out.value = value;
    if (value.empty() || value.front() != '"')
        return true;
    size_t taken = readQuoted(value, out.decodedValue);
    if (taken != value.size()) {
        // For an unquoted or quoted key alike, out.key is already set by now, so callers must look
        // at kind first.
        out.kind = IniLineKind::Malformed;
        out.fault = "quoted value not closed, or text after its closing quote";
        return false;
    }
    out.value = out.decodedValue;
    return true;
}

void parsePair(std::string_view trimmed, IniLine &out)
{
    out.kind = IniLineKind::Pair;
    std::string_view rest;
    if (trimmed.front() == '"') {
        size_t taken = readQuoted(trimmed, out.decodedKey);
        rest = trimLeadingBlanks(taken == 0 ? std::string_view() : trimmed.substr(taken));
        if (taken == 0 || rest.empty() || rest.front() != '=') {
            out.kind = IniLineKind::Malformed;
            out.fault = "quoted key not closed, or not followed by \"=\"";
            return;
        }
        out.key = out.decodedKey;
    } else {
        // The first "=" splits the line: "a = b=c" gives key "a" and value "b=c". A key that holds
        // "=" therefore has to be quoted.
        size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos) {
            out.kind = IniLineKind::Malformed;
            out.fault = "neither a section header, a \"key = value\" line nor a comment";
            return;
        }
        out.key = trimBlanks(trimmed.substr(0, equals));
        rest = trimmed.substr(equals);
    }
    // Both branches leave rest starting at the "=", so substr(1) stays in range even for "key =".
    parseValue(rest.substr(1), out);
}

// Whether a text must be quoted to read back as it is.
bool valueNeedsQuotes(std::string_view value)
{
    // Only the ends matter: the reader trims blanks there and treats a quote as special only in
    // first place, so a"b stays plain.
    return !value.empty() && (isBlank(value.front()) || isBlank(value.back()) || value.front() == '"');
}

bool keyNeedsQuotes(std::string_view key)
{
    // The key starts the line, so a leading quote, "[", "#" or ";" would make the reader take the
    // line for something else.
    return key.empty() || isBlank(key.front()) || isBlank(key.back()) || strchr("\"[#;", key.front()) != nullptr ||
           key.find('=') != std::string_view::npos;
}

bool nameNeedsQuotes(std::string_view name)
{
    // Blanks and "]" inside the brackets survive reading, so only a leading quote is ambiguous.
    return !name.empty() && name.front() == '"';
}

void appendQuoted(std::string &out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

void appendText(std::string &out, std::string_view text, bool quoted)
{
    if (quoted)
        appendQuoted(out, text);
    else
        out.append(text);
}

} // namespace

bool holdsUnreadableBytes(std::string_view bytes)
{
    if (memchr(bytes.data(), '\0', bytes.size()) != nullptr)
        return true;
    // A CR as the very last byte passes, matching the one final CR that parseIniLine drops.
    for (size_t at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1))
        if (at + 1 < bytes.size() && bytes[at + 1] != '\n')
            return true;
    return false;
}

void parseIniLine(std::string_view line, IniLine &out, bool checked)
{
    out.kind = IniLineKind::Ignored;
    out.fault = nullptr;
    out.name = out.key = out.value = std::string_view();
    // Must come before the isWritableText test, which refuses any CR.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // What the writer refuses the reader refuses too, so that whatever is read can be saved again.
    if (!checked && !isWritableText(line)) {
        out.kind = IniLineKind::Malformed;
        out.fault = "the line holds a NUL byte or a carriage return";
        return;
    }
    std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')
        return;
    if (trimmed.front() == '[')
        parseHeader(trimmed, out);
    else
        parsePair(trimmed, out);
}

bool isWritableText(std::string_view text)
{
    for (char refused : {'\n', '\r', '\0'})
        if (memchr(text.data(), refused, text.size()) != nullptr)
            return false;
    return true;
}

void appendIniHeader(std::string &out, std::string_view name)
{
    out += '[';
    appendText(out, name, nameNeedsQuotes(name));
    out += "]\n";
}

void appendIniPair(std::string &out, std::string_view key, std::string_view value)
{
    const bool keyQuoted = keyNeedsQuotes(key);
    const bool valueQuoted = valueNeedsQuotes(value);
    if (!keyQuoted && !valueQuoted) {
        // The usual line, "key = value" or "key =", in one piece.
        const size_t at = out.size();
        // 3 counts " =\n" and 4 counts " = \n": "ab" with "cde" adds 2 + 4 + 3 = 9 bytes. Growing
        // out may move its buffer, so key and value must not view out.
        out.resize(at + key.size() + (value.empty() ? 3 : 4 + value.size()));
        char *to = &out[at];
        memcpy(to, key.data(), key.size());
        to += key.size();
        memcpy(to, " =", 2);
        to += 2;
        if (!value.empty()) {
            *to++ = ' ';
            memcpy(to, value.data(), value.size());
            to += value.size();
        }
        *to = '\n';
        return;
    }
    appendText(out, key, keyQuoted);
    out += " =";
    if (!value.empty()) {
        out += ' ';
        appendText(out, value, valueQuoted);
    }
    out += '\n';
}

} // namespace zelk::core
