/*
 * NFS rules of a folder: the client entries that an exports(5) file gives it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/platform_error.h"
#include "common/text_rules.h"
#include "nfs/exports_parser.h"
#include "unique_fd.h"
#include "zelknfs.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "nfs";

/* An exports file beyond this is not one an administrator wrote. */
constexpr size_t kMaxExportsSize = 16u << 20;

// Missing is kept apart from Failed because ruleExtGet treats an absent exports file as a folder
// without rules, not as an error.
enum class Read { Done, Missing, Failed };

// Appends the file to content, which ruleExtGet passes in empty. The error state is set for Failed
// but not for Missing.
Read readWhole(const char *file, std::string &content)
{
    UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return Read::Missing;
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return Read::Failed;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // The test for n < 0 must come first, since -1 cast to size_t would be a huge number. The
        // size is checked before the append, so content never grows past the limit; a file of
        // exactly kMaxExportsSize still passes.
        if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxExportsSize) {
            ZELK_PLATFORM_ERR(MOXI_ERR_IO);
            return Read::Failed;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<size_t>(n));
    }
    return Read::Done;
}

// Refuses a text that leaves no room for the terminator instead of cutting it, as a shortened
// client or option list would mean something else.
bool copyText(const std::string &text, char *out, size_t size)
{
    if (text.size() >= size)
        return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Returns the number of rules and hands over an array that ZELKNFSRuleExtFree releases. 0 means no
// file or no entry for the folder, with *rules null and no error set; -1 means failure, also with
// *rules null.
int ruleExtGet(const char *file, const char *folder, ZELK_NFS_RULE **rules)
{
    if (rules != nullptr)
        *rules = nullptr;  // callers free what they were handed, so never leave it unset
    if (file == nullptr || folder == nullptr || rules == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string content;
    switch (readWhole(file, content)) {
    case Read::Done:
        break;
    case Read::Missing:
        return 0;
    case Read::Failed:
        return -1;
    }
    const std::string_view wanted = withoutTrailingSlashes(folder);
    std::vector<ExportClient> found;
    // Both paths get the same trimming before the comparison. The folder may stand on several
    // lines, and their clients are collected in file order. The loop variable is not const because
    // the clients are moved out.
    for (ExportLine &line : parseExports(content))
        if (withoutTrailingSlashes(line.path) == wanted)
            for (ExportClient &client : line.clients)
                found.push_back(std::move(client));
    if (found.empty())
        return 0;

    // Allocated with calloc because the array leaves through a C interface and is released with
    // free. Nothing between here and the return throws, so the raw pointer cannot leak.
    auto *array = static_cast<ZELK_NFS_RULE *>(calloc(found.size(), sizeof(ZELK_NFS_RULE)));
    if (array == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        // One text that does not fit fails the whole call: the array is dropped, and *rules is set
        // only after the last copy.
        if (!copyText(found[i].client, array[i].szClient, sizeof(array[i].szClient)) ||
            !copyText(found[i].options, array[i].szOptions, sizeof(array[i].szOptions))) {
            free(array);
            ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
            return -1;
        }
    }
    *rules = array;
    return static_cast<int>(found.size());
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKNFSRuleExtGet(const char *file, const char *folder, ZELK_NFS_RULE **rules)
{
    return zelk::detail::guardedCall("nfs", -1, [&] { return zelk::detail::ruleExtGet(file, folder, rules); });
}

// Must be given the pointer from ZELKNFSRuleExtGet itself, as the rules are one block; null is
// accepted.
void ZELKNFSRuleExtFree(ZELK_NFS_RULE *rules)
{
    free(rules);
}

} // extern "C"
