/*
 * web_settings.h - the settings of the administration page, one "key = value"
 * a line ('#' starts a comment):
 *
 *   enabled = yes              serve the page (default no: the file may be absent)
 *   address = 127.0.0.1        127.0.0.1 or ::1 only: the page is for this machine
 *   port = 8443                1 to 65535 (default 8089)
 *   tls_certificate = PATH     with tls_key: HTTPS instead of HTTP
 *   tls_key = PATH
 *
 * The page lets anyone who knows a user's password act as that user, so it is
 * never offered beyond loopback: an address of any other form is refused, as
 * are unknown keys, keys given twice and values of the wrong form, each with
 * its line.
 */
#ifndef ZELK_SERVICE_WEB_SETTINGS_H
#define ZELK_SERVICE_WEB_SETTINGS_H

#include <string>

namespace zelk::service {

struct WebSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    int port = 8089;
    std::string tlsCertificate;
    std::string tlsKey;

    bool tls() const { return !tlsCertificate.empty(); }
};

/* Reads path into settings. A missing file is the defaults (the page off).
 * False with why filled for a file that cannot be read or holds a refused line. */
bool loadWebSettings(const std::string &path, WebSettings *settings, std::string *why);

/* Reads the settings' text (path names it in messages). */
bool parseWebSettings(const std::string &text, const std::string &path, WebSettings *settings, std::string *why);

} // namespace zelk::service

#endif /* ZELK_SERVICE_WEB_SETTINGS_H */
