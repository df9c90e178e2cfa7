/*
 * Shared folders from "/usr/zelk/etc/shares.conf".
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/platform_error.h"
#include "common/registry.h"
#include "zelkshare.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "share";

// Strictly less, because size() leaves out the terminator that the copies below add: for the
// 492-byte szName a name of 491 characters passes and one of 492 does not.
bool fits(const std::string &text, size_t size)
{
    return text.size() < size;
}

// Both lengths are checked before the record is allocated, so no failure exit has anything to
// free. *share is written only on success; on -1 it keeps what the caller had there.
int shareGet(const char *name, ZELK_SHARE **share)
{
    if (name == nullptr || share == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    ShareEntry entry;
    // No code is recorded at this exit, unlike the others; the cause is left to findShare.
    if (findShare(name, entry) != Found::Yes)
        return -1;
    if (!fits(entry.name, sizeof(ZELK_SHARE::szName)) || !fits(entry.path, sizeof(ZELK_SHARE::szPath))) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return -1;
    }
    // Must come from the malloc family, because ZELKShareFree hands the record to free.
    auto *record = static_cast<ZELK_SHARE *>(calloc(1, sizeof(ZELK_SHARE)));
    if (record == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    memcpy(record->szName, entry.name.c_str(), entry.name.size() + 1);
    memcpy(record->szPath, entry.path.c_str(), entry.path.size() + 1);
    record->uiStatus = entry.status;
    *share = record;
    return 0;
}

int shareNamePathGet(const char *path, char *name, int nameSize, char *root, int rootSize)
{
    // Sizes below 1 have to stop here: cast to size_t for fits, -1 would become the largest value
    // and every text would seem to fit.
    if (path == nullptr || name == nullptr || root == nullptr || nameSize < 1 || rootSize < 1) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    ShareEntry entry;
    if (findShareHolding(path, entry) != Found::Yes)
        return -1;
    // Both texts are measured before either is copied, so a root that is too long leaves name
    // untouched as well.
    if (!fits(entry.name, static_cast<size_t>(nameSize)) || !fits(entry.path, static_cast<size_t>(rootSize))) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return -1;
    }
    memcpy(name, entry.name.c_str(), entry.name.size() + 1);
    memcpy(root, entry.path.c_str(), entry.path.size() + 1);
    return 0;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKShareGet(const char *name, ZELK_SHARE **share)
{
    return zelk::detail::guardedCall("share", -1, [&] { return zelk::detail::shareGet(name, share); });
}

void ZELKShareFree(ZELK_SHARE *share)
{
    // free does nothing on null, so a pointer that was never filled may be passed if it was set to
    // null first.
    free(share);
}

int ZELKShareNamePathGet(const char *path, char *name, int nameSize, char *root, int rootSize)
{
    return zelk::detail::guardedCall(
        "share", -1, [&] { return zelk::detail::shareNamePathGet(path, name, nameSize, root, rootSize); });
}

} // extern "C"
