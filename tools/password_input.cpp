#include "password_input.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace zelk::cli {
namespace {

enum class LineRead { Line, Ended, Failed };

/* Reads up to the first newline (dropped, with a CR before it), at most limit + 1
 * bytes. Ended when the input ends before its first byte: no line at all. */
LineRead readLine(int fd, size_t limit, std::string *line, std::string *why)
{
    line->clear();
    bool anyByte = false;
    char c;
    while (line->size() <= limit) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            return LineRead::Failed;
        }
        if (n == 0 && !anyByte)
            return LineRead::Ended;
        anyByte = true;
        if (n == 0 || c == '\n')
            break;
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return LineRead::Line;
}

struct termios g_savedTerminal;

/* An interrupt during the prompt must not leave the terminal without echo. */
void restoreTerminalAndDie(int signo)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    struct sigaction fallback;
    memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    raise(signo);
}

/* While it lives, the signals that end the command restore the terminal first.
 * A signal the caller ignores (nohup's SIGHUP) stays ignored. */
class TerminalSignalGuard {
public:
    TerminalSignalGuard()
    {
        struct sigaction restore;
        memset(&restore, 0, sizeof(restore));
        restore.sa_handler = restoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < kSignals; ++i) {
            sigaction(kSignalList[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN)
                sigaction(kSignalList[i], &restore, nullptr);
        }
    }
    ~TerminalSignalGuard()
    {
        for (size_t i = 0; i < kSignals; ++i)
            sigaction(kSignalList[i], &old_[i], nullptr);
    }
    TerminalSignalGuard(const TerminalSignalGuard &) = delete;
    TerminalSignalGuard &operator=(const TerminalSignalGuard &) = delete;

private:
    static constexpr int kSignalList[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    static constexpr size_t kSignals = sizeof(kSignalList) / sizeof(kSignalList[0]);
    struct sigaction old_[kSignals];
};

/* Echo off for its lifetime. TCSANOW, never TCSAFLUSH: what a fast typist (or a
 * script) sent before the change is the password and must not be thrown away. */
class EchoOff {
public:
    EchoOff()
    {
        struct termios silent = g_savedTerminal;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        silent.c_lflag |= ECHONL;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &silent) == 0;
        error_ = active_ ? 0 : errno;
    }
    ~EchoOff()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool active() const { return active_; }
    int error() const { return error_; }

private:
    bool active_;
    int error_;
};

LineRead readFromTerminal(const std::string &prompt, std::string *line, std::string *why)
{
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) {
        *why = strerror(errno);
        return LineRead::Failed;
    }
    TerminalSignalGuard signals;
    EchoOff echoOff;
    // Without echo off the password would show: better no prompt than that.
    if (!echoOff.active()) {
        *why = std::string("cannot turn echo off: ") + strerror(echoOff.error());
        return LineRead::Failed;
    }
    // Only now the prompt: whatever is typed once it shows is not echoed.
    fprintf(stderr, "%s", prompt.c_str());
    fflush(stderr);
    return readLine(STDIN_FILENO, kMaxPasswordLength, line, why);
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
    LineRead read;
    if (fromStdin)
        read = readLine(STDIN_FILENO, kMaxPasswordLength, &line, why);
    else if (isatty(STDIN_FILENO))
        read = readFromTerminal(prompt, &line, why);
    else
        return PasswordRead::NoSource;
    if (read == LineRead::Ended)
        return PasswordRead::NoLine;
    if (read == LineRead::Failed)
        return PasswordRead::Failed;
    if (line.size() > kMaxPasswordLength)
        return PasswordRead::TooLong;
    return PasswordRead::Ok;
}

} // namespace zelk::cli
