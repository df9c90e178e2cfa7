/*
 * password_input.h - the CIFS password, from standard input or a terminal.
 *
 * The password never comes from an argument: arguments are visible to every
 * user of the machine in the process list. It is read either from standard
 * input (--password-stdin, one line) or, when standard input is a terminal,
 * from a prompt that does not echo.
 */
#ifndef ZELK_TOOLS_PASSWORD_INPUT_H
#define ZELK_TOOLS_PASSWORD_INPUT_H

#include <string>

namespace zelk::cli {

/* The longest password the records keep; a longer one would be cut and then fail to log in. */
constexpr size_t kMaxPasswordLength = 767;

/* A password that is wiped from memory when it goes. */
class Secret {
public:
    Secret() = default;
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    std::string &text() { return text_; }
    const char *c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

enum class PasswordRead {
    Ok,
    NoSource,   /* standard input is no terminal and --password-stdin was not given */
    NoLine,     /* input ended before a line began (an empty line is an empty password) */
    TooLong,
    Failed,     /* reading failed; why tells */
};

PasswordRead readPassword(bool fromStdin, const std::string &prompt, Secret *password, std::string *why);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PASSWORD_INPUT_H */
