/*
 * service_fixture.h - what the service's tests share: zelkmountd started on a
 * socket and stopped again, and the private system root it serves (the
 * test's user an administrator, another user, an image, stub programs).
 */
#ifndef ZELK_TESTS_SERVICE_FIXTURE_H
#define ZELK_TESTS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "peer_credentials.h"

extern char **environ;

namespace zelk::test {

/* A Unix socket connected to path, or -1. */
inline int connectTo(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* zelkmountd on socket, started with the object and stopped with it (or by
 * stop): SIGTERM, and SIGKILL when it has not ended 10 s later. */
class ServiceProcess {
public:
    ServiceProcess(const std::string &socket, const std::vector<std::string> &extra) : socket_(socket)
    {
        std::vector<std::string> args{ZELKMOUNTD, "--socket", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZELKMOUNTD, nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start zelkmountd");
        for (int i = 0; i < 200; ++i) {
            int fd = connectTo(socket_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "zelkmountd did not listen within 5 s";
    }
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            ADD_FAILURE() << "zelkmountd did not stop within 10 s of SIGTERM";
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        unlink(socket_.c_str());
    }

    const std::string &socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

/* The private root both service tests serve, laid out in root: a shared
 * folder (*share), the test's user (*self) an administrator with a home
 * there, the user "other", an image readable by all (*image) and stub
 * programs for every mount program and the notifier. */
inline void layOutServedRoot(TempRoot &root, Share *share, std::string *self, std::string *image)
{
    *self = zelk::service::userNameOf(getuid());
    ASSERT_FALSE(self->empty()) << "the test's user has no name";
    *share = root.makeShare();
    chmod(share->path.c_str(), 0755);
    root.addUser(*self, getuid(), getgid(), share->path + "/home-self");
    root.addUser("other", 4242, 100, share->path + "/home-other");
    root.setAdministrators({*self});
    StubOptions losetup;
    losetup.output = "/dev/loop7\n";
    root.stubProgram("/sbin/losetup", losetup);
    for (const char *program : {"/bin/mount", "/bin/umount", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs",
                                "/usr/zelk/bin/zelkhoxnotify"})
        root.stubProgram(program);
    *image = share->path + "/images/disc.iso";
    root.writeOutside(*image, "image");
    chmod((share->path + "/images").c_str(), 0755);
    chmod(image->c_str(), 0644);
}

} // namespace zelk::test

#endif /* ZELK_TESTS_SERVICE_FIXTURE_H */
