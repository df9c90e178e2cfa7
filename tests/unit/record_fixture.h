/*
 * record_fixture.h - the records' test fixture, shared by record_test.cpp and
 * mount_point_rules_test.cpp: a record whose back-end steps are scripted and
 * traced, and a temporary system root with one shared folder.
 */
#ifndef ZELK_TESTS_RECORD_FIXTURE_H
#define ZELK_TESTS_RECORD_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {

/* A record whose back-end steps are scripted and traced. */
class ProbeRecord : public Record {
public:
    explicit ProbeRecord(const char *type = "iso") : type_(type) {}

    int init() override { return Record::init() == 0 ? setType(type_) : -1; }
    int init(const Section *src) override { return Record::init(src) == 0 ? setType(type_) : -1; }
    int isRecordReady() override
    {
        trace.push_back("ready");
        if (readyCode) {
            MOXICErrSetEx(*readyCode, "probe", 1);
            return -1;
        }
        return Record::isRecordReady();
    }
    int mount() override
    {
        trace.push_back("mount");
        return mountResult;
    }
    int umount() override
    {
        trace.push_back("umount");
        return umountResult;
    }
    bool isReachLimit() override
    {
        trace.push_back("limit");
        return baseLimit ? Record::isReachLimit() : limitReached;
    }

    std::vector<std::string> trace;
    std::optional<unsigned int> readyCode;
    int mountResult = 0;
    int umountResult = 0;
    bool limitReached = false;
    bool baseLimit = false;

private:
    const char *type_;
};

inline std::string statusText(const Record &record)
{
    const char *status = record.getSection()->getAttr("status");
    return status ? status : "(absent)";
}

inline std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(chmod(share.path.c_str(), 0755), 0);
    }

    /* A folder below the share (made), as a mount point. */
    std::string folder(const std::string &name)
    {
        std::string path = share.path + "/" + name;
        root.makeDir(path);
        return path;
    }

    /* A record that is ready to mount on mountPoint. */
    std::unique_ptr<ProbeRecord> readyRecord(const std::string &mountPoint, const char *type = "iso")
    {
        auto record = std::make_unique<ProbeRecord>(type);
        EXPECT_EQ(record->init(), 0);
        EXPECT_EQ(record->setMountPoint(mountPoint.c_str()), 0) << mountPoint;
        EXPECT_EQ(record->setSource("/images/disc.iso"), 0);
        EXPECT_EQ(record->setActor("alice"), 0);
        EXPECT_EQ(record->setAdvanceOpt(""), 0);
        record->trace.clear();
        return record;
    }

    /* A record that holds mountPoint as given, without the assignment rules. */
    std::unique_ptr<ProbeRecord> recordOn(const std::string &mountPoint)
    {
        Section stored;
        EXPECT_EQ(stored.initSection("stored"), 0);
        EXPECT_EQ(stored.setMountPoint(mountPoint.c_str()), 0);
        auto record = std::make_unique<ProbeRecord>();
        EXPECT_EQ(record->init(&stored), 0);
        return record;
    }

    TempRoot root;
    LogCapture log;
    Share share;
};

} // namespace zelk::test

#endif /* ZELK_TESTS_RECORD_FIXTURE_H */
