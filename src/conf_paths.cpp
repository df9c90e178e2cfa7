// The fixed paths of the mount configuration and of its lock, below the
// system root, for callers that load, save or lock the configuration.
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
