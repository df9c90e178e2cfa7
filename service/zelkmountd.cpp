// zelkmountd: the mount service. Root runs it (systemd); users who are not
// root mount through it, within the library's rules, over a Unix socket.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "mount_api.h"
#include "mount_watch.h"
#include "systemd_link.h"
#include "unix_http_server.h"
#include "web_server.h"
#include "web_settings.h"
#include "zelkmount.h"
#include "zelkmount_version.h"

namespace {

struct DaemonOptions {
    std::string socketPath = Conf::socketPath();
    size_t threads = 16;
    size_t maxConnections = 1024;
    size_t maxConnectionsPerCaller = 64;
    double lockWaitSeconds = 20;
    std::string webSettingsPath = Conf::webSettingsPath();
    std::string webRoot = ZELK_WEB_ROOT;
    int sessionIdleSeconds = 15 * 60;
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

/* The administration page when its settings enable it, serving; null when they
 * do not, or with why filled when it cannot be served as they say. */
std::unique_ptr<zelk::service::WebServer> startPage(const DaemonOptions &options,
                                                    const zelk::service::ServerLimits &limits,
                                                    const zelk::service::ApiOptions &api, std::string *why)
{
    zelk::service::WebOptions web;
    if (!zelk::service::loadWebSettings(options.webSettingsPath, &web.settings, why) || !web.settings.enabled)
        return nullptr;
    web.webRoot = options.webRoot;
    web.sessionIdle = std::chrono::seconds(options.sessionIdleSeconds);
    web.limits = limits;
    web.api = api;
    auto page = std::make_unique<zelk::service::WebServer>(web);
    if (!page->start(why))
        return nullptr;
    return page;
}

/* Listens on the socket systemd holds for path when it passed one, else on
 * one of the service's own; *whose names which. False, with the reason told,
 * when it cannot listen. */
bool listenOnTheSocket(zelk::service::UnixHttpServer &server, const std::string &path, const char **whose)
{
    std::string why;
    const int passed = zelk::service::socketFromSystemd(path, &why);
    if (!why.empty())
        fprintf(stderr, "zelkmountd: %s\n", why.c_str());
    why.clear();
    *whose = passed >= 0 ? "the socket systemd holds" : "a socket of its own";
    const bool listening = passed >= 0 ? server.listenOnPassed(passed, &why) : server.listenOn(path, &why);
    if (!listening)
        fprintf(stderr, "zelkmountd: %s\n", why.c_str());
    return listening;
}

int runService(const DaemonOptions &options)
{
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client gone while its answer is written must end that connection, not
    // the service: TLS writes through OpenSSL's own send, which raises SIGPIPE.
    // The mount programs start with every signal at its default again.
    signal(SIGPIPE, SIG_IGN);

    zelk::service::ServerLimits limits;
    limits.threads = options.threads;
    limits.maxConnections = options.maxConnections;
    limits.maxConnectionsPerPeer = options.maxConnectionsPerCaller;
    zelk::service::UnixHttpServer server(limits);
    zelk::service::ApiOptions api;
    api.lockWaitSeconds = options.lockWaitSeconds;
    api.maxBodyBytes = limits.maxBodyBytes;
    zelk::service::addMountApi(server, api);

    std::string why;
    std::unique_ptr<zelk::service::WebServer> page = startPage(options, limits, api, &why);
    if (!why.empty()) {
        fprintf(stderr, "zelkmountd: the administration page: %s\n", why.c_str());
        return 1;
    }
    const char *whose = nullptr;
    if (!listenOnTheSocket(server, options.socketPath, &whose))
        return 1;
    if (page)
        fprintf(stderr, "zelkmountd: the administration page on %s\n", page->url().c_str());
    std::thread stopper([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        zelk::service::tellSystemd("STOPPING=1");
        server.shutdown();
    });
    fprintf(stderr, "zelkmountd %s: listening on %s (%s)\n", ZELKMOUNT_VERSION_TEXT, options.socketPath.c_str(),
            whose);
    zelk::service::WatchOptions watching;
    watching.lockWaitSeconds = options.lockWaitSeconds;
    zelk::service::MountWatch watch(watching);
    watch.start();
    server.serve([] { zelk::service::tellSystemd("READY=1"); });
    watch.stop();
    if (page)
        page->shutdown();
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
    app.add_option("--threads", options.threads, "Requests answered at once (default 16)")
        ->check(CLI::Range(1, 256));
    app.add_option("--max-connections", options.maxConnections,
                   "Connections open at once, 64 more kept for root and administrators (default 1024)")
        ->check(CLI::Range(1, 65536));
    app.add_option("--max-connections-per-caller", options.maxConnectionsPerCaller,
                   "Connections one user (or, on the page, one address) may hold open (default 64)")
        ->check(CLI::Range(1, 65536));
    app.add_option("--lock-wait", options.lockWaitSeconds,
                   "Seconds a change waits for the configuration lock (default 20)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--web-settings", options.webSettingsPath,
                   "The administration page's settings (default " + Conf::webSettingsPath() + ")");
    app.add_option("--web-root", options.webRoot, "The page's files (default " ZELK_WEB_ROOT ")");
    app.add_option("--session-idle", options.sessionIdleSeconds,
                   "Seconds a page's session may stay unused before it ends (default 900)")
        ->check(CLI::Range(1, 86400));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    // A root that is not there would serve an empty configuration.
    if (zelkCheckSystemRoot() != 0) {
        fprintf(stderr, "zelkmountd: %s\n", zelkLastErrorLine().c_str());
        return 1;
    }
    try {
        return runService(options);
    } catch (const std::exception &error) {
        fprintf(stderr, "zelkmountd: %s\n", error.what());
    }
    return 1;
}
