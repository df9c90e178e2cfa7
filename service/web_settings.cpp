/*
 * Turns the settings' text into a WebSettings, stopping at the first refused line. loadWebSettings
 * reads the whole file and hands it to parseWebSettings, which cuts each line into key and value
 * and lets takeValue check the value's form. Values gather in a local copy that starts from the
 * defaults, so the caller's settings change only when the whole text is accepted.
 */
#include "web_settings.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>

namespace zelk::service {
namespace {

std::string trimmed(const std::string &text)
{
    // The '\r' lets files with Windows line ends parse. Text of blanks alone has to return early,
    // as substr would throw for npos.
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

bool flagOf(const std::string &value, bool *out)
{
    // The words are matched in lower case only: "Yes" is refused, and *out then keeps its value.
    if (value == "yes" || value == "true" || value == "on" || value == "1")
        *out = true;
    else if (value == "no" || value == "false" || value == "off" || value == "0")
        *out = false;
    else
        return false;
    return true;
}

bool portOf(const std::string &value, int *out)
{
    // Digits only, and at most five of them, so stoi cannot throw or overflow. "00080" is read as
    // 80, while "000080" and "+80" are refused.
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int port = std::stoi(value);
    if (port < 1 || port > 65535)
        return false;
    *out = port;
    return true;
}

/* Only the loopback addresses, spelled the one way: a name would be resolved,
 * and 0.0.0.0 or another address would offer the page to the network. */
bool isLoopbackAddress(const std::string &value)
{
    return value == "127.0.0.1" || value == "::1";
}

/* Takes one key's value; false with why for a value of the wrong form. */
bool takeValue(const std::string &key, const std::string &value, WebSettings *settings, std::string *why)
{
    if (key == "enabled") {
        if (flagOf(value, &settings->enabled))
            return true;
        *why = "enabled must be yes or no, not \"" + value + "\"";
    } else if (key == "address") {
        if (isLoopbackAddress(value)) {
            settings->address = value;
            return true;
        }
        *why = "address must be 127.0.0.1 or ::1: the page is served on loopback only, not on \"" + value + "\"";
    } else if (key == "port") {
        if (portOf(value, &settings->port))
            return true;
        *why = "port must be a number from 1 to 65535, not \"" + value + "\"";
    } else if (key == "tls_certificate" || key == "tls_key") {
        // Only the form is checked here, not whether the file exists. An empty value is refused
        // too, so a key that is given is never left empty.
        if (!value.empty() && value[0] == '/') {
            (key == "tls_key" ? settings->tlsKey : settings->tlsCertificate) = value;
            return true;
        }
        *why = key + " must be an absolute path, not \"" + value + "\"";
    } else {
        *why = "unknown key \"" + key + "\" (enabled, address, port, tls_certificate, tls_key)";
    }
    return false;
}

} // namespace

bool parseWebSettings(const std::string &text, const std::string &path, WebSettings *settings, std::string *why)
{
    WebSettings read;
    std::set<std::string> seen;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A '#' anywhere starts the comment, even inside a path. Without one, find gives npos and
        // substr keeps the whole line.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        // The first '=' divides the line, so a value may contain more of them. A line such as "=
        // yes" has an empty key, which takeValue refuses as unknown.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *why = where + "not a \"key = value\" line";
            return false;
        }
        const std::string key = trimmed(line.substr(0, equals));
        if (!seen.insert(key).second) {
            *why = where + key + " is given twice";
            return false;
        }
        // takeValue gives the bare reason; the path and line number are put before it here.
        if (!takeValue(key, trimmed(line.substr(equals + 1)), &read, why)) {
            *why = where + *why;
            return false;
        }
    }
    // Checked after the last line because the two keys may come in either order. tls() looks at
    // the certificate alone, so a certificate without its key would pass for complete.
    if (read.tlsCertificate.empty() != read.tlsKey.empty()) {
        *why = path + ": tls_certificate and tls_key go together: give both or neither";
        return false;
    }
    *settings = read;
    return true;
}

bool loadWebSettings(const std::string &path, WebSettings *settings, std::string *why)
{
    std::ifstream file(path);
    if (!file) {
        // The stream keeps no reason for a failed open, so errno is read before anything else can
        // change it. Only an absent file means the defaults; one that exists but may not be read
        // is an error.
        if (errno == ENOENT) {
            *settings = WebSettings{};
            return true;
        }
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream text;
    // An empty file inserts nothing and sets failbit on text; that is not tested, as empty text
    // simply parses to the defaults.
    text << file.rdbuf();
    if (file.bad()) {
        *why = "cannot read " + path;
        return false;
    }
    return parseWebSettings(text.str(), path, settings, why);
}

} // namespace zelk::service
