/*
 * spawn_floor.h - the floor of the image benchmarks: the stub programs
 * started with posix_spawn and waited for, with nothing of the library or the
 * platform around them.
 */
#ifndef ZELK_BENCH_SPAWN_FLOOR_H
#define ZELK_BENCH_SPAWN_FLOOR_H

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace zelk::bench {

/* Runs program with argv (argv[0] included) and waits: its exit status, or -1. */
inline int spawnAndWait(const std::string &program, const std::vector<std::string> &argv,
                        std::string *firstLine = nullptr)
{
    std::vector<char *> pointers;
    for (const std::string &argument : argv)
        pointers.push_back(const_cast<char *>(argument.c_str()));
    pointers.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (firstLine != nullptr) {
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    }
    pid_t pid;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (firstLine != nullptr) {
        close(pipeEnds[1]);
        FILE *out = fdopen(pipeEnds[0], "r");
        char line[1024];
        firstLine->assign(out != nullptr && spawned == 0 && fgets(line, sizeof(line), out) != nullptr ? line : "");
        if (out != nullptr)
            fclose(out);
        else
            close(pipeEnds[0]);
    }
    if (spawned != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zelk::bench

#endif /* ZELK_BENCH_SPAWN_FLOOR_H */
