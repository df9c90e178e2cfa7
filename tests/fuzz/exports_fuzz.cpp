// The NFS rule reader over arbitrary exports(5) text: no input may crash it,
// and a count it reports comes with that many records.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "zelknfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    int fd = memfd_create("exports", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (const char *folder : {"/vol1/share", "/", "\"", ""}) {
        ZELK_NFS_RULE *rules = nullptr;
        int count = ZELKNFSRuleExtGet(path.c_str(), folder, &rules);
        if ((count > 0) != (rules != nullptr))
            abort();
        for (int i = 0; i < count; ++i)
            if (rules[i].szClient[sizeof(rules[i].szClient) - 1] != '\0')
                abort();
        ZELKNFSRuleExtFree(rules);
    }
    close(fd);
    return 0;
}
