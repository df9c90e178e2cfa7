// The order of a pass: each image waits for the mounts its file lies on.
#include "pass_order.h"

#include <string_view>
#include <unordered_map>

#include "section_keys.h"

namespace zelk::detail {
namespace {

// A source that is a path on this machine: the only kind another mount can hold.
std::string_view localSource(const Section &section)
{
    if (section.getType() != MNT_TYPE_ISO)
        return {};
    const char *source = section.getAttr(key::kSource);
    if (source == nullptr || source[0] != '/')
        return {};
    return source;
}

} // namespace

JobWaits sourceWaits(const std::vector<const Section *> &sections, PassDirection direction)
{
    std::unordered_multimap<std::string_view, size_t> byMountPoint;
    for (size_t i = 0; i < sections.size(); ++i)
        if (const char *mountPoint = sections[i]->getKey(); mountPoint != nullptr && mountPoint[0] == '/')
            byMountPoint.emplace(mountPoint, i);
    JobWaits waits(sections.size());
    if (byMountPoint.empty())
        return waits;
    for (size_t i = 0; i < sections.size(); ++i) {
        std::string_view source = localSource(*sections[i]);
        // Each folder that holds the file, from the nearest up: "/a/b/disc.iso" lies on "/a/b" and "/a".
        for (size_t slash = source.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = source.rfind('/', slash - 1)) {
            auto [first, last] = byMountPoint.equal_range(source.substr(0, slash));
            for (auto it = first; it != last; ++it) {
                const size_t holder = it->second;
                if (holder == i)
                    continue;
                if (direction == PassDirection::Mounting)
                    waits[i].push_back(holder);
                else
                    waits[holder].push_back(i);
            }
        }
    }
    return waits;
}

} // namespace zelk::detail
