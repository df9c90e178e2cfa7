/*
 * section_keys.h - the texts of the configuration file, each defined once.
 *
 * key:    the keys of a mount section and of "general";
 * type:   the values of "type";
 * status: the values of "status".
 * The file's readers and writers (Section, Record and its kinds, Conf) use
 * these names and no text of their own.
 */
#ifndef ZELK_SRC_SECTION_KEYS_H
#define ZELK_SRC_SECTION_KEYS_H

namespace zelk::detail {

/* The section of the whole file's settings. */
constexpr const char kGeneralSection[] = "general";

namespace key {
/* Every mount. */
constexpr const char kMountPoint[] = "mount point";
constexpr const char kType[] = "type";
constexpr const char kStatus[] = "status";
constexpr const char kDate[] = "date";
constexpr const char kSource[] = "source";
constexpr const char kActor[] = "actor";
constexpr const char kAdvanceOptions[] = "advance options";
constexpr const char kAutoMount[] = "auto mount";
constexpr const char kUseDefaultPath[] = "use default path";
constexpr const char kShareAcl[] = "share edit zelkacl";
/* CIFS. */
constexpr const char kAccount[] = "account";
constexpr const char kCharset[] = "charset";
constexpr const char kPassword[] = "password";
/* NFS. */
constexpr const char kProtocol[] = "protocol";
constexpr const char kVersion[] = "version";
/* "general". */
constexpr const char kIsoAdminOnly[] = "iso admin only";
constexpr const char kRemoteAdminOnly[] = "remote admin only";
constexpr const char kWatchInterval[] = "watch_interval";
constexpr const char kMountParallelism[] = "mount_parallelism";
} // namespace key

namespace type {
constexpr const char kIso[] = "iso";
constexpr const char kNfs[] = "nfs";
constexpr const char kCifs[] = "cifs";
} // namespace type

namespace status {
constexpr const char kConnected[] = "connected";
constexpr const char kDisconnected[] = "disconnected";
constexpr const char kFailReachLimit[] = "fail_reach_limit";
constexpr const char kFail[] = "fail";
} // namespace status

} // namespace zelk::detail

#endif /* ZELK_SRC_SECTION_KEYS_H */
