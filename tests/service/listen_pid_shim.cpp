// Starts a program as systemd starts a socket-activated service: LISTEN_PID
// names the process that runs it (this one, which becomes it), so that the
// program takes the descriptors LISTEN_FDS counts. Usage: shim PROGRAM ARG...
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM ARG...\n", argv[0]);
        return 2;
    }
    const std::string pid = std::to_string(getpid());
    setenv("LISTEN_PID", pid.c_str(), 1);
    execv(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
