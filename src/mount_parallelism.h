/*
 * mount_parallelism.h - how many sections a pass mounts, unmounts or checks at
 * once: "mount_parallelism" of the "general" section.
 */
#ifndef ZELK_SRC_MOUNT_PARALLELISM_H
#define ZELK_SRC_MOUNT_PARALLELISM_H

#include "zelkmount.h"

namespace zelk::detail {

/* Absent: this many at once. */
constexpr unsigned kDefaultMountParallelism = 8;
/* More would only start threads that wait on the mount programs' own limits. */
constexpr unsigned kMostMountParallelism = 64;

/* The setting's value: a whole number from 1 (one section after the other, in
 * file order) to kMostMountParallelism. A pass never stops for a bad value: one
 * that is no whole number of at least 1 gives the default, one above the most
 * gives the most, and either is logged with the key and the value. */
unsigned mountParallelism(const Conf &conf);

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_PARALLELISM_H */
