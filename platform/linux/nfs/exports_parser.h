/*
 * exports_parser.h - lines of an exports(5) file.
 *
 *   /srv/a  host1(rw,sync) 192.168.0.0/24(ro)
 *   "/srv/b c" -ro *.example.org \
 *              host2(rw)
 *   /srv/b\040d          # no client: exported to everyone
 *
 * A "#" outside double quotes starts a comment; a backslash at the end of a
 * line joins the next one; double quotes group blanks into one word; "\ooo"
 * (three octal digits) in a path stands for that character; a word "-opts"
 * gives default options to the entries after it. A line without a client
 * exports to everyone and counts as one entry for "*".
 */
#ifndef ZELK_PLATFORM_NFS_EXPORTS_PARSER_H
#define ZELK_PLATFORM_NFS_EXPORTS_PARSER_H

#include <string>
#include <string_view>
#include <vector>

namespace zelk::detail {

struct ExportClient {
    std::string client;
    std::string options;   /* the default options, then the entry's own, joined by "," */
};

struct ExportLine {
    std::string path;
    std::vector<ExportClient> clients;
};

std::vector<ExportLine> parseExports(std::string_view content);

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_NFS_EXPORTS_PARSER_H */
