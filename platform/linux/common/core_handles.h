/*
 * core_handles.h - owners for the core library's text hashes and lists.
 *
 * Both may move when they grow, so the owner keeps the pointer itself and
 * hands out its address to the calls that fill them.
 */
#ifndef ZELK_PLATFORM_COMMON_CORE_HANDLES_H
#define ZELK_PLATFORM_COMMON_CORE_HANDLES_H

#include "zelkcore.h"

namespace zelk::detail {

class HashHandle {
public:
    explicit HashHandle(int hint) : hash_(MOXICSzHashAlloc(hint)) {}
    ~HashHandle() { MOXICSzHashFree(hash_); }
    HashHandle(const HashHandle &) = delete;
    HashHandle &operator=(const HashHandle &) = delete;

    bool allocated() const { return hash_ != nullptr; }
    MOXI_SZ_HASH **address() { return &hash_; }
    /* Null when absent. */
    const char *value(const char *key) const { return MOXICSzHashGetValue(hash_, key); }

private:
    MOXI_SZ_HASH *hash_;
};

class ListHandle {
public:
    explicit ListHandle(int hint) : list_(MOXICSzListAlloc(hint)) {}
    ~ListHandle() { MOXICSzListFree(list_); }
    ListHandle(const ListHandle &) = delete;
    ListHandle &operator=(const ListHandle &) = delete;

    bool allocated() const { return list_ != nullptr; }
    MOXI_SZ_LIST **address() { return &list_; }
    int count() const { return list_ == nullptr ? 0 : list_->count; }
    const char *item(int index) const { return MOXICSzListGet(list_, index); }

private:
    MOXI_SZ_LIST *list_;
};

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_CORE_HANDLES_H */
