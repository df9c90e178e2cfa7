/*
 * mount_api.h - the service's HTTP API over the library: the command's
 * resources as routes with JSON bodies.
 *
 *   GET  /v1/mounts                   the mounts (an administrator's: all; anyone else's: their own)
 *   POST /v1/mounts                   add: mount and store (kinds iso, nfs, cifs)
 *   POST /v1/mounts/umount            unmount and forget one mount
 *   POST /v1/mounts/remount           unmount and mount again
 *   POST /v1/mounts/forget            forget one mount that is not mounted
 *   GET  /v1/health                   the health of the mounts (as listed), or of ?mount_point=
 *   GET  /v1/events                   the mounts' last events (as listed), or of ?mount_point=
 *   GET  /v1/metrics                  the service's numbers in Prometheus' text format (administrators)
 *   POST /v1/mount-all                the mount pass (administrators); with auto_only and
 *                                     retry_until, the boot pass in rounds (MountPass::runUntil)
 *   POST /v1/umount-all               the unmount pass (administrators)
 *   POST /v1/volumes/NAME/mount       mount or unmount every mount on /NAME (administrators)
 *   POST /v1/volumes/NAME/umount
 *
 * "dry_run": true on add, umount, remount, mount-all, umount-all and the
 * volume routes answers the library's plans (Record::planMount, planUmount,
 * written by zelkPlanToJson) after the same checks, and changes nothing.
 *   GET  /v1/privileges               what users outside the administrators may mount
 *   PUT  /v1/privileges               change it (administrators)
 *
 * The caller is the user of the connection's peer credentials; a request's
 * "actor" names another user, which Conf::mayActFor decides. Who sees and acts
 * on which mount (Section::isOpenTo), the administrators' calls
 * (Conf::mayRunBatch, mayChangePrivileges), the kinds (Conf::mayMount) and every
 * rule on a mount are the library's: the answer carries the library's code name
 * and reason. Changes hold the configuration lock (ConfLock) from load to
 * save, as the command does, so neither loses the other's edit.
 */
#ifndef ZELK_SERVICE_MOUNT_API_H
#define ZELK_SERVICE_MOUNT_API_H

#include <httplib.h>

namespace zelk::service {

struct ApiOptions {
    double lockWaitSeconds = 20;   /* how long a change waits for the configuration */
    size_t maxBodyBytes = 64 * 1024;
};

/* Registers the routes and the answers for unknown routes and failures. */
void addMountApi(httplib::Server &server, const ApiOptions &options);

} // namespace zelk::service

#endif /* ZELK_SERVICE_MOUNT_API_H */
