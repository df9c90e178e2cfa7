/*
 * Parses and compares text without allocating: the trimming calls return views into their
 * argument, which must outlive the result.
 */
#include "common/text_rules.h"

namespace zelk::detail {

bool parseDecimal(std::string_view text, unsigned long max, unsigned long &value)
{
    if (text.empty())
        return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned long digit = static_cast<unsigned long>(c - '0');
        // Tests before multiplying, so result never passes max or wraps. With max 255 and result
        // 25, digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
        if (result > (max - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

std::string_view trimBlanks(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view withoutTrailingSlashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

bool pathIsWithin(std::string_view path, std::string_view root)
{
    path = withoutTrailingSlashes(path);
    root = withoutTrailingSlashes(root);
    if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/')
        return false;
    if (root == "/")
        return true;
    if (path.compare(0, root.size(), root) != 0)
        return false;
    // The prefix alone is not enough: "/vol10" starts with "/vol1" but is not within it. When the
    // sizes differ path is the longer, so the index is in range.
    return path.size() == root.size() || path[root.size()] == '/';
}

bool pathIsBelow(std::string_view path, std::string_view root)
{
    return pathIsWithin(path, root) && withoutTrailingSlashes(path) != withoutTrailingSlashes(root);
}

} // namespace zelk::detail
