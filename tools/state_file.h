/*
 * state_file.h - the declared state as a file: what "zelkmount export" writes
 * and "zelkmount apply" reads.
 *
 *     {"version": 1, "mounts": [{"type": "nfs", "mount_point": "...", ...}, ...]}
 *
 * One object per mount point, its keys those of "zelkmount list --json":
 * type, mount_point, source (required), actor (default: the user running the
 * command), options, auto_mount, nfs_version, protocol (NFS), account
 * (required for CIFS), charset (CIFS), and mounted (true or false; absent: as
 * an add leaves it). A CIFS password is never in the file: it names where the
 * command, as its caller, reads it: "password_file" (the first line of that
 * file) or "password_env" (that variable of the command's environment). An
 * entry without either keeps the stored password. The whole file is read and
 * judged before anything is done: an unknown version, an unknown or repeated
 * key, a value of the wrong type or a key of another kind refuses it, naming
 * the entry and the rule.
 */
#ifndef ZELK_TOOLS_STATE_FILE_H
#define ZELK_TOOLS_STATE_FILE_H

#include <nlohmann/json.hpp>

#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* The one version of the format this command reads and writes. */
constexpr int kStateVersion = 1;

/* A declared state whose passwords are wiped when it goes. */
class StateWithSecrets {
public:
    StateWithSecrets() = default;
    ~StateWithSecrets();
    StateWithSecrets(const StateWithSecrets &) = delete;
    StateWithSecrets &operator=(const StateWithSecrets &) = delete;
    DeclaredState mounts;
};

/* Reads and judges the file at path ("-": standard input) into *state,
 * reading the passwords it names. False with *why ("entry 2 (/vol1/x):
 * nfs_version: ...") when it is refused; *unreadable tells a file that
 * cannot be read from one that is refused. */
bool readStateFile(const std::string &path, const std::string &defaultActor, StateWithSecrets *state,
                   std::string *why, bool *unreadable);

/* The state as the file holds it; never a password. */
nlohmann::ordered_json stateFileOf(const DeclaredState &state);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_STATE_FILE_H */
