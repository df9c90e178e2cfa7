/*
 * image_access.h - whether the actor of an image record may read the image.
 *
 * "/bin/mount" runs as root on the actor's behalf, so an image is mounted only
 * when its actor could open it for reading under the actor's own identity.
 */
#ifndef ZELK_SRC_IMAGE_ACCESS_H
#define ZELK_SRC_IMAGE_ACCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::detail {

/* The identity an actor reads with. */
struct ActorIdentity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;   /* supplementary groups, the primary one included */
};

/* The user id and primary group id of actor from the user database; user 1024 and
 * group 100 for an actor that cannot be looked up (or a null one). */
void actorIds(const char *actor, uid_t &uid, gid_t &gid);

/* actorIds plus the actor's supplementary groups. */
ActorIdentity actorIdentity(const char *actor);

/* How an actor reaches an image path, judged as the actor would reach it. */
enum class ImageReach {
    Readable,     /* a regular file the actor may open for reading */
    Missing,      /* the actor may search every folder on the way, and there is no such file */
    NotRegular,   /* the actor finds something there that is no regular file (a link included) */
    Refused,      /* the actor may not read it, or may not search a folder on the way: the actor
                     cannot tell whether it exists, and neither does this answer */
};

/* How identity reaches path. As root the look-up and the open run in a
 * short-lived child under the actor's ids, so permission bits, ACLs and every
 * folder on the way count. A process that is not root cannot switch ids: for
 * an actor with the process's own user id the process looks itself; for any
 * other actor the permission bits of each folder on the way and of the file
 * decide for the actor's ids (ACLs are not consulted then), and the process
 * must be able to read the file too. */
ImageReach imageReach(const std::string &path, const ActorIdentity &identity);

} // namespace zelk::detail

#endif /* ZELK_SRC_IMAGE_ACCESS_H */
