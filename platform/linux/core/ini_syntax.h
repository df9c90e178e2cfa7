/*
 * ini_syntax.h - the INI files' line syntax, one line at a time.
 *
 *   [name]          opens a section; the name is everything between the first
 *                   "[" and the last "]", so it may hold "/", blanks and "]"
 *   key = value     blanks around key and value are not part of them
 *   # or ; first    a comment; blank lines are ignored too
 *
 * A name, key or value that would not read back as written is quoted:
 * "..." with \" and \\ as the only escapes (a backslash before any other
 * character stands for itself, so a hand-written "C:\dir" reads as it looks).
 * Plain texts are never quoted, so "\\server\share" and "OFFICE\bob" are
 * stored as they are. CR, LF and NUL cannot be written at all, and a line
 * that holds a CR (other than a final one) or a NUL is malformed.
 */
#ifndef ZELK_PLATFORM_LINUX_CORE_INI_SYNTAX_H
#define ZELK_PLATFORM_LINUX_CORE_INI_SYNTAX_H

#include <string>
#include <string_view>

namespace zelk::core {

enum class IniLineKind { Ignored, Header, Pair, Malformed };

/* One line as read. name/key/value view the line itself when it was plain;
 * a quoted text is decoded into the matching string. */
struct IniLine {
    IniLineKind kind = IniLineKind::Ignored;
    std::string_view name, key, value;
    const char *fault = nullptr;   /* why the line is malformed */
    std::string decodedName, decodedKey, decodedValue;
};

/* line excludes its LF; a final CR is dropped here. checked: the caller has made
 * sure that the line holds no NUL and no CR but a final one. */
void parseIniLine(std::string_view line, IniLine &out, bool checked = false);

/* Whether bytes (a whole file) hold a NUL, or a CR that does not end a line. */
bool holdsUnreadableBytes(std::string_view bytes);

/* Whether a text can be written at all (no CR, LF or NUL). */
bool isWritableText(std::string_view text);

/* Append "[name]\n" and "key = value\n" as they must be written. */
void appendIniHeader(std::string &out, std::string_view name);
void appendIniPair(std::string &out, std::string_view key, std::string_view value);

} // namespace zelk::core

#endif /* ZELK_PLATFORM_LINUX_CORE_INI_SYNTAX_H */
