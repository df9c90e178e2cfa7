/*
 * program_run.h - a program the tests start and talk to: its standard input
 * fed, its standard output and error collected, its exit status read, and
 * killed when it runs past a deadline, so that a test fails instead of
 * hanging.
 */
#ifndef ZELK_TESTS_PROGRAM_RUN_H
#define ZELK_TESTS_PROGRAM_RUN_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelk::test {

struct ProgramResult {
    int status = -1;   /* the exit status; -1 ended by a signal; -2 killed at the deadline */
    std::string out;
    std::string err;
};

/* A started program (words[0], its path, then its arguments); finish()
 * feeds its standard input and collects the rest. A program never finished
 * is killed with the object. */
class StartedProgram {
public:
    explicit StartedProgram(const std::vector<std::string> &words);
    ~StartedProgram();
    StartedProgram(const StartedProgram &) = delete;
    StartedProgram &operator=(const StartedProgram &) = delete;

    ProgramResult finish(const std::string &input = "",
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));
    /* Sends signo to the program (SIGKILL: stopped at whatever step it is);
     * finish() then collects what it left. */
    void sendSignal(int signo);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

/* Starts words and finishes it with input. */
ProgramResult runProgram(const std::vector<std::string> &words, const std::string &input = "");

} // namespace zelk::test

#endif /* ZELK_TESTS_PROGRAM_RUN_H */
