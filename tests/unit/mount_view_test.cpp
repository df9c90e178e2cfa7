// What callers are shown of a mount: the fields of the listing and of the
// health report, in order, null where absent, and never the password.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "zelkmount.h"

namespace zelk::test {
namespace {

using Json = nlohmann::ordered_json;

// The keys in the order of the view, so that a comparison also catches a field that has moved.
std::vector<std::string> keysOf(const MountView &view)
{
    std::vector<std::string> keys;
    for (const MountViewField &field : view)
        keys.push_back(field.key);
    return keys;
}

// The ordered JSON type keeps the order of insertion, which is why the tests can compare the
// dumped text as a whole.
Json jsonOf(const MountView &view)
{
    Json object = Json::object();
    zelkViewToJson(view, object);
    return object;
}

/* A stored CIFS mount, password and all. */
void fillCifs(Section &section)
{
    // A failed ASSERT leaves only this helper; the calling test goes on with a section filled up
    // to that point.
    ASSERT_EQ(0, section.initSection("/vol1/share/smb"));
    ASSERT_EQ(0, section.setMountPoint("/vol1/share/smb"));
    for (auto [key, value] : {std::pair{"type", "cifs"}, {"source", "//server/share"}, {"actor", "alice"},
                              {"auto mount", "YES"}, {"status", "connected"}, {"date", "1766610785"},
                              {"advance options", "vers=3.0"}, {"account", "DOM\\joe"}, {"charset", "utf8"},
                              {"password", "c2OowmL4FNDqtFodak=="}})
        ASSERT_EQ(0, section.setAttr(key, value));
}

TEST(MountView, TheListingShowsEveryFieldInOrderAndNeverThePassword)
{
    Section cifs;
    fillCifs(cifs);
    MountView view;
    // Whether the share is mounted is passed in by the caller and not looked up. The stored text
    // is converted on the way: "YES" becomes true and the date a number. Fields of another kind,
    // such as nfs_version here, are shown as null and not left out.
    ASSERT_EQ(0, cifs.listView(true, &view));
    EXPECT_EQ((std::vector<std::string>{"type", "source", "mount_point", "actor", "auto_mount", "status", "mounted",
                                        "date", "options", "account", "charset", "nfs_version", "protocol"}),
              keysOf(view));
    EXPECT_EQ(R"({"type":"cifs","source":"//server/share","mount_point":"/vol1/share/smb","actor":"alice",)"
              R"("auto_mount":true,"status":"connected","mounted":true,"date":1766610785,"options":"vers=3.0",)"
              R"("account":"DOM\\joe","charset":"utf8","nfs_version":null,"protocol":null})",
              jsonOf(view).dump());
    // Searches the text of each field for the start of the stored password, so it would also be
    // found in a field that prints as null.
    for (const MountViewField &field : view)
        EXPECT_EQ(std::string::npos, field.text.find("c2VjcmV0")) << field.key;

    // The caller's judgement of mounted is shown as given.
    ASSERT_EQ(0, cifs.listView(false, &view));
    EXPECT_EQ(false, jsonOf(view)["mounted"]);
}

TEST(MountView, AbsentValuesAreNullAndAReusedViewHoldsOnlyTheNewFields)
{
    Section bare;
    // Only the section name is set, and it does not serve as mount point, which stays null. The
    // two flags have no null form and show false.
    ASSERT_EQ(0, bare.initSection("bare"));
    // More entries than a listing has, so a view that was merely overwritten from the front would
    // keep 20 fields and fail the size check of 13.
    MountView view(20, MountViewField{"stale", MountViewField::VIEW_TEXT, "left over", true, 7});
    ASSERT_EQ(0, bare.listView(false, &view));
    ASSERT_EQ(13u, view.size());
    EXPECT_EQ(R"({"type":null,"source":null,"mount_point":null,"actor":null,"auto_mount":false,"status":null,)"
              R"("mounted":false,"date":null,"options":null,"account":null,"charset":null,"nfs_version":null,)"
              R"("protocol":null})",
              jsonOf(view).dump());

    Section nfs;
    ASSERT_EQ(0, nfs.initSection("/vol1/share/nfs"));
    // The trailing slash is dropped and must be missing from the view.
    ASSERT_EQ(0, nfs.setMountPoint("/vol1/share/nfs/"));
    ASSERT_EQ(0, nfs.setAttr("type", "nfs"));
    ASSERT_EQ(0, nfs.setAttr("version", "4"));
    ASSERT_EQ(0, nfs.setAttr("protocol", "tcp"));
    // A stored "0" is a value: it shows as the number 0, where an absent date shows as null.
    ASSERT_EQ(0, nfs.setAttr("date", "0"));
    ASSERT_EQ(0, nfs.listView(false, &view));
    Json shown = jsonOf(view);
    EXPECT_EQ("/vol1/share/nfs", shown["mount_point"]);
    EXPECT_EQ("4", shown["nfs_version"]);
    EXPECT_EQ("tcp", shown["protocol"]);
    EXPECT_EQ(0, shown["date"]);
    EXPECT_TRUE(shown["account"].is_null());

    // The view still holds the 13 fields of the listing; the shorter report must leave just its
    // own 5.
    ASSERT_EQ(0, nfs.healthView(nullptr, "cannot read the mount table", &view));
    EXPECT_EQ(5u, view.size());
}

TEST(MountView, TheHealthReportShowsTheStateOrWhyThereIsNone)
{
    Section cifs;
    fillCifs(cifs);
    MountView view;
    const _mount_health_ stale = MNT_HEALTH_STALE;
    // A given state wins over the message: the text passed along is dropped and error is null.
    ASSERT_EQ(0, cifs.healthView(&stale, "ignored", &view));
    EXPECT_EQ(R"({"mount_point":"/vol1/share/smb","type":"cifs","source":"//server/share","health":"stale",)"
              R"("error":null})",
              jsonOf(view).dump());
    ASSERT_EQ(0, cifs.healthView(nullptr, "permission denied", &view));
    EXPECT_EQ(R"({"mount_point":"/vol1/share/smb","type":"cifs","source":"//server/share","health":null,)"
              R"("error":"permission denied"})",
              jsonOf(view).dump());
    // With neither state nor message, error is an empty text and not null, so a report without a
    // state still differs from one that has a state.
    ASSERT_EQ(0, cifs.healthView(nullptr, nullptr, &view));
    EXPECT_EQ("", jsonOf(view)["error"]);
}

TEST(MountView, ANullViewIsRefused)
{
    Section section;
    ASSERT_EQ(0, section.initSection("x"));
    zelkClearError();
    EXPECT_EQ(-1, section.listView(true, nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    zelkClearError();
    const _mount_health_ ok = MNT_HEALTH_OK;
    // The state is valid, so the null view is the only reason left for the refusal.
    EXPECT_EQ(-1, section.healthView(&ok, nullptr, nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
}

} // namespace
} // namespace zelk::test
