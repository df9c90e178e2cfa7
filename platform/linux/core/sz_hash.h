/*
 * sz_hash.h - what the core library's own INI code needs of a text hash beyond
 * the exported calls: walking the entries in insertion order without a list,
 * and trimming a hash filled from a file to its size.
 */
#ifndef ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H
#define ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H

#include <stddef.h>

#include "zelkcore.h"

namespace zelk::core {

size_t hashSize(const MOXI_SZ_HASH *hash);
/* Entry i in insertion order, i < hashSize(hash). */
const char *hashKeyAt(const MOXI_SZ_HASH *hash, size_t i);
const char *hashValueAt(const MOXI_SZ_HASH *hash, size_t i);
/* Gives back the spare room; the hash may move. False when out of memory (the hash is then unchanged). */
bool hashShrinkToFit(MOXI_SZ_HASH **hash);

} // namespace zelk::core

#endif /* ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H */
