// A program the tests start and talk to, killed at a deadline.
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Spawns a child program with pipes on its three standard descriptors, feeds it input and gathers
// both outputs until they close or a deadline passes. The constructor spawns and keeps the
// parent's pipe ends; finish() writes, closes the input, polls the outputs, reaps the child and
// sets pid_ to -1. After that the destructor and sendSignal() leave the process alone, so a signal
// has an effect only before finish().
extern char **environ;

namespace zelk::test {

StartedProgram::StartedProgram(const std::vector<std::string> &words)
{
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of the child; the dup2 copies on 0, 1 and 2 lose the
    // flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &word : copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int started = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held out[1] or err[1] itself, read() could
    // never report the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (started != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + words[0]);
    }
}

StartedProgram::~StartedProgram()
{
    for (int fd : {in_, out_, err_})
        if (fd >= 0)
            close(fd);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void StartedProgram::sendSignal(int signo)
{
    if (pid_ > 0)
        kill(pid_, signo);
}

ProgramResult StartedProgram::finish(const std::string &input, std::chrono::milliseconds deadline)
{
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in_, input.data(), input.size()) < 0) {
        // the program did not read it: its answer tells
    }
    close(in_);
    in_ = -1;
    ProgramResult result;
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    const auto until = std::chrono::steady_clock::now() + deadline;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        // The 100 ms slice brings the loop back to the deadline test while the program is silent.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, and the -1 copied back to out_ or err_ stops
                // the destructor from closing it again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    out_ = fds[0].fd;
    err_ = fds[1].fd;
    if (open > 0)
        kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = open > 0 ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProgramResult runProgram(const std::vector<std::string> &words, const std::string &input)
{
    return StartedProgram(words).finish(input);
}

} // namespace zelk::test
