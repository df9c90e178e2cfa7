#include "password_input.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace zelk::cli {
namespace {

/* Reads up to the first newline (dropped, with a CR before it), at most limit + 1 bytes. */
bool readLine(int fd, size_t limit, std::string *line, std::string *why)
{
    line->clear();
    char c;
    while (line->size() <= limit) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            return false;
        }
        if (n == 0 || c == '\n')
            break;
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

struct termios g_savedTerminal;

/* An interrupt during the prompt must not leave the terminal without echo. */
void restoreTerminalAndDie(int signo)
{
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    signal(signo, SIG_DFL);
    raise(signo);
}

bool readFromTerminal(const std::string &prompt, std::string *line, std::string *why)
{
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) {
        *why = strerror(errno);
        return false;
    }
    fprintf(stderr, "%s", prompt.c_str());
    fflush(stderr);
    struct sigaction restore, oldInt, oldTerm, oldQuit;
    memset(&restore, 0, sizeof(restore));
    restore.sa_handler = restoreTerminalAndDie;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, &oldInt);
    sigaction(SIGTERM, &restore, &oldTerm);
    sigaction(SIGQUIT, &restore, &oldQuit);
    struct termios silent = g_savedTerminal;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    bool read = readLine(STDIN_FILENO, kMaxPasswordLength, line, why);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return read;
}

} // namespace

Secret::~Secret()
{
    explicit_bzero(text_.data(), text_.size());
}

PasswordRead readPassword(bool fromStdin, const std::string &prompt, Secret *password, std::string *why)
{
    std::string &line = password->text();
    line.reserve(kMaxPasswordLength + 2);   // no reallocation leaves a copy behind
    bool read;
    if (fromStdin)
        read = readLine(STDIN_FILENO, kMaxPasswordLength, &line, why);
    else if (isatty(STDIN_FILENO))
        read = readFromTerminal(prompt, &line, why);
    else
        return PasswordRead::NoSource;
    if (!read)
        return PasswordRead::Failed;
    if (line.size() > kMaxPasswordLength)
        return PasswordRead::TooLong;
    return PasswordRead::Ok;
}

} // namespace zelk::cli
