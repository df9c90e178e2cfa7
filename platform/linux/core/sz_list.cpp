// Text lists: a growing array of owned NUL-terminated copies.
#include <stdlib.h>
#include <string.h>

#include "common/platform_error.h"
#include "zelkcore.h"

namespace {

constexpr const char kErrFile[] = "sz_list";

// A size hint larger than this is taken as this: the array grows anyway.
constexpr int kMaxStartCapacity = 65536;

// Doubles the pointer array, starting from 8: a capacity of 0 or 5 becomes 8, then 16. The texts
// themselves do not move.
bool grow(MOXI_SZ_LIST *list)
{
    // Keeps the doubling within int: the largest capacity let through, 1 << 29, becomes 1 << 30.
    if (list->capacity > (1 << 29))
        return false;
    int capacity = list->capacity < 8 ? 8 : list->capacity * 2;
    void *items = realloc(list->items, sizeof(char *) * static_cast<size_t>(capacity));
    // A failed realloc leaves the old block valid, so items and capacity still describe a usable
    // list.
    if (items == nullptr)
        return false;
    list->items = static_cast<char **>(items);
    list->capacity = capacity;
    return true;
}

} // namespace

extern "C" {

MOXI_SZ_LIST *MOXICSzListAlloc(int hint)
{
    // Zeroed, so a hint of 0 or less leaves items null with capacity 0, and the first add
    // allocates through grow.
    auto *list = static_cast<MOXI_SZ_LIST *>(calloc(1, sizeof(MOXI_SZ_LIST)));
    if (list == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return nullptr;
    }
    int capacity = hint < 0 ? 0 : (hint > kMaxStartCapacity ? kMaxStartCapacity : hint);
    if (capacity > 0) {
        list->items = static_cast<char **>(malloc(sizeof(char *) * static_cast<size_t>(capacity)));
        if (list->items == nullptr) {
            free(list);
            ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
            return nullptr;
        }
        list->capacity = capacity;
    }
    return list;
}

// Returns the new text's index, or -1 on failure; *list itself is not changed.
int MOXICSzListAdd(MOXI_SZ_LIST **list, const char *text)
{
    if (list == nullptr || *list == nullptr || text == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    MOXI_SZ_LIST *into = *list;
    if (into->count >= into->capacity && !grow(into)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    // Copied before count moves, so a failure here leaves the stored texts as they were.
    char *copy = strdup(text);
    if (copy == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    into->items[into->count] = copy;
    return into->count++;
}

const char *MOXICSzListGet(const MOXI_SZ_LIST *list, int index)
{
    if (list == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // An index past the end is how callers find the end: it leaves the error state alone.
    if (index < 0 || index >= list->count)
        return nullptr;
    // The list still owns this text; it stays valid across later adds, until MOXICSzListFree.
    return list->items[index];
}

void MOXICSzListFree(MOXI_SZ_LIST *list)
{
    if (list == nullptr)
        return;
    // Slots from count up to capacity are uninitialised and must not be freed.
    for (int i = 0; i < list->count; ++i)
        free(list->items[i]);
    free(list->items);
    free(list);
}

} // extern "C"
