// zelkmountd: the mount service. Root runs it (systemd); users who are not
// root mount through it, within the library's rules, over a Unix socket.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <CLI/CLI.hpp>

#include <exception>
#include <string>
#include <thread>

#include "mount_api.h"
#include "unix_http_server.h"
#include "zelkmount.h"
#include "zelkmount_version.h"

namespace {

struct DaemonOptions {
    std::string socketPath = Conf::socketPath();
    size_t threads = 16;
    double lockWaitSeconds = 20;
};

/* SIGTERM and SIGINT end the service; they are taken by one thread, so that
 * no worker is cut short in a call. */
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int runService(const DaemonOptions &options)
{
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zelk::service::ServerLimits limits;
    limits.threads = options.threads;
    zelk::service::UnixHttpServer server(limits);
    zelk::service::ApiOptions api;
    api.lockWaitSeconds = options.lockWaitSeconds;
    api.maxBodyBytes = limits.maxBodyBytes;
    zelk::service::addMountApi(server, api);

    std::string why;
    if (!server.listenOn(options.socketPath, &why)) {
        fprintf(stderr, "zelkmountd: %s\n", why.c_str());
        return 1;
    }
    std::thread stopper([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.shutdown();
    });
    fprintf(stderr, "zelkmountd %s: listening on %s\n", ZELKMOUNT_VERSION_TEXT, options.socketPath.c_str());
    server.serve();
    // serve ended by a signal: the stopper is done; ended otherwise: wake it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    DaemonOptions options;
    CLI::App app{"The mount service: mounts for users who are not root, over a Unix socket."};
    app.set_version_flag("--version", std::string("zelkmountd ") + ZELKMOUNT_VERSION_TEXT);
    app.add_option("--socket", options.socketPath, "The socket to listen on (default " + Conf::socketPath() + ")");
    app.add_option("--threads", options.threads, "Connections served at once (default 16)")
        ->check(CLI::Range(1, 256));
    app.add_option("--lock-wait", options.lockWaitSeconds,
                   "Seconds a change waits for the configuration lock (default 20)")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    try {
        return runService(options);
    } catch (const std::exception &error) {
        fprintf(stderr, "zelkmountd: %s\n", error.what());
    }
    return 1;
}
