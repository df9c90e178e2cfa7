/*
 * text_rules.h - the small text rules the stand-in's data files share:
 * strict decimals, paths compared at "/" boundaries.
 */
#ifndef ZELK_PLATFORM_COMMON_TEXT_RULES_H
#define ZELK_PLATFORM_COMMON_TEXT_RULES_H

#include <string>
#include <string_view>

namespace zelk::detail {

/* Digits only (no sign, no blank), at most max. false otherwise. */
bool parseDecimal(std::string_view text, unsigned long max, unsigned long &value);

/* text without blanks and tabs at either end. */
std::string_view trimBlanks(std::string_view text);

/* path without trailing "/" ("/" itself stays "/"). */
std::string_view withoutTrailingSlashes(std::string_view path);

/* Whether path is root or lies below it: root is a prefix of path that ends at
 * a "/" of path or at its end. Both absolute; trailing "/" on either is ignored. */
bool pathIsWithin(std::string_view path, std::string_view root);

/* Whether path lies below root and is not root itself. */
bool pathIsBelow(std::string_view path, std::string_view root);

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_TEXT_RULES_H */
