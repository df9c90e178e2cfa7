// The fixed paths of the mount configuration, of its lock, of the service's
// socket and of its page's settings, below the system root, for callers that
// load, save or lock the configuration or talk to the service.
#include "sys_path.h"
#include "zelkmount.h"

std::string Conf::defaultPath()
{
    return zelk::sysPath("/usr/zelk/etc/mount.conf");
}

std::string Conf::lockPath()
{
    return zelk::sysPath("/var/lock/zelkmount.lock");
}

std::string Conf::socketPath()
{
    return zelk::sysPath("/run/zelkmount/zelkmount.sock");
}

std::string Conf::webSettingsPath()
{
    return zelk::sysPath("/usr/zelk/etc/zelkmountd.conf");
}
