/*
 * sz_hash.h - what the core library's own INI code needs of a text hash beyond
 * the exported calls: walking the entries in insertion order without a list,
 * and trimming a hash filled from a file to its size.
 */
#ifndef ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H
#define ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H

#include <stddef.h>

#include <string_view>

#include "zelkcore.h"

namespace zelk::core {

/* MOXICSzHashSetValue for texts that need not end in a NUL; false when out of
 * memory or too large (the error state is the caller's to set). */
bool hashSet(MOXI_SZ_HASH **hash, std::string_view key, std::string_view value);

/* A hash with room for entries keys and textBytes bytes of text (terminators included),
 * so that filling it from a file moves it never; null when out of memory. */
MOXI_SZ_HASH *hashAllocFor(size_t entries, size_t textBytes);

size_t hashSize(const MOXI_SZ_HASH *hash);
/* The bytes of the live keys and values, a terminator each: what a writer sizes its text by. */
size_t hashTextBytes(const MOXI_SZ_HASH *hash);
/* Entry i in insertion order, i < hashSize(hash). */
const char *hashKeyAt(const MOXI_SZ_HASH *hash, size_t i);
const char *hashValueAt(const MOXI_SZ_HASH *hash, size_t i);
/* Makes room for entries more keys and textBytes more bytes of text (terminators
 * included) in one move; false when out of memory (the hash is then unchanged). */
bool hashReserve(MOXI_SZ_HASH **hash, size_t entries, size_t textBytes);
/* Gives back the spare room; the hash may move. False when out of memory (the hash is then unchanged). */
bool hashShrinkToFit(MOXI_SZ_HASH **hash);

} // namespace zelk::core

#endif /* ZELK_PLATFORM_LINUX_CORE_SZ_HASH_H */
