#include "program_plan.h"

#include <stdio.h>
#include <string.h>

#include "sys_path.h"
#include "zelkcore.h"

namespace zelk::cli {
namespace {

constexpr int kTextSize = 4096;   // the library's buffer for targets and option texts

std::vector<std::string> splitAtSpaces(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c != ' ') {
            word += *c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

std::string text(const char *value)
{
    return value ? value : "";
}

PlannedRun imageMountRun(ISORecord &rec, _image_format_ format)
{
    char options[kTextSize];
    rec.getOpts(format, options, sizeof(options));
    PlannedRun run;
    run.argv.push_back(zelk::sysPath("/bin/mount"));
    for (std::string &word : splitAtSpaces(options))
        run.argv.push_back(word);
    run.argv.push_back(text(rec.getSource()));
    run.argv.push_back(text(rec.getMountPoint()));
    return run;
}

template <typename RemoteRecord>
bool remoteMountRun(RemoteRecord &rec, const char *program, PlannedRun *run, std::string *why)
{
    char target[kTextSize] = {0};
    if (rec.getRemoteTarget(target, sizeof(target)) != 0) {
        std::string fault = rec.getSourceFault();
        *why = fault.empty() ? "the remote target of \"" + text(rec.getSource()) + "\" cannot be built"
                             : "the source \"" + text(rec.getSource()) + "\" cannot be used: " + fault;
        return false;
    }
    OptionList options;
    rec.getOpts(options);
    run->argv = {zelk::sysPath(program), target, text(rec.getMountPoint())};
    run->argv.insert(run->argv.end(), options.begin(), options.end());
    return true;
}

bool planCifsMount(const Record &rec, std::vector<PlannedRun> *plan, std::string *why)
{
    PlanCifsRecord copy;
    if (!copy.copyFrom(*rec.getSection())) {
        *why = "the record cannot be copied";
        return false;
    }
    PlannedRun first;
    copy.setDefaultDomain(true);
    if (!remoteMountRun(copy, "/usr/sbin/mount.cifs", &first, why))
        return false;
    first.passwordInEnvironment = true;
    plan->push_back(first);
    // An account with a domain part is tried once; any other once more without the default workgroup.
    const char *account = copy.getAccount();
    if (account != nullptr && strchr(account, '\\') != nullptr)
        return true;
    PlannedRun second;
    copy.setDefaultDomain(false);
    if (!remoteMountRun(copy, "/usr/sbin/mount.cifs", &second, why))
        return false;
    second.passwordInEnvironment = true;
    second.onlyIfPreviousFailed = true;
    plan->push_back(second);
    return true;
}

/* The CIFS unmount flags, a setting of "/etc/zelkinfo.conf" ("-fk" when absent). */
std::string cifsUmountFlags()
{
    char value[64] = {0};
    const std::string settings = zelk::sysPath("/etc/zelkinfo.conf");
    if (MOXICFileGetKeyValue(settings.c_str(), "cifs_umount_flags", value, sizeof(value), 0) < 0 ||
        value[0] == '\0')
        return "-fk";
    return value;
}

} // namespace

bool planMount(Record &rec, std::vector<PlannedRun> *plan, std::string *why)
{
    plan->clear();
    if (auto *image = dynamic_cast<ISORecord *>(&rec)) {
        plan->push_back(imageMountRun(*image, IMAGE_UDF));
        PlannedRun fallback = imageMountRun(*image, IMAGE_ISO9660);
        fallback.onlyIfPreviousFailed = true;
        plan->push_back(fallback);
        return true;
    }
    if (auto *nfs = dynamic_cast<NFSRecord *>(&rec)) {
        PlannedRun run;
        if (!remoteMountRun(*nfs, "/usr/sbin/mount.nfs", &run, why))
            return false;
        plan->push_back(run);
        return true;
    }
    if (dynamic_cast<CIFSRecord *>(&rec) != nullptr)
        return planCifsMount(rec, plan, why);
    *why = "the type is not recognised";
    return false;
}

std::vector<PlannedRun> planUmount(const Section &section)
{
    std::vector<PlannedRun> plan;
    if (!section.isMounted())
        return plan;
    const std::string mountPoint = text(section.getKey());
    const std::string umount = zelk::sysPath("/bin/umount");
    switch (section.getType()) {
    case MNT_TYPE_ISO: {
        char device[kTextSize];
        if (ISORecord::getDev(mountPoint.c_str(), device, sizeof(device)) != 1)
            break;
        plan.push_back({{umount, "-R", mountPoint}});
        plan.push_back({{zelk::sysPath("/sbin/losetup"), "-d", device}});
        break;
    }
    case MNT_TYPE_NFS:
        plan.push_back({{umount, "-R", "-f", "-l", mountPoint}});
        break;
    case MNT_TYPE_CIFS:
        plan.push_back({{umount, cifsUmountFlags(), "-R", "-l", mountPoint}});
        break;
    default:
        break;
    }
    return plan;
}

std::string shellQuote(const std::string &word)
{
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=.,:/@%";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void printPlan(const std::vector<PlannedRun> &plan)
{
    for (const PlannedRun &run : plan) {
        std::string line;
        if (run.onlyIfPreviousFailed)
            printPlanNote("if that fails:");
        if (run.passwordInEnvironment)
            line = "PASSWD=*** ";
        for (size_t i = 0; i < run.argv.size(); ++i)
            line += (i ? " " : "") + shellQuote(run.argv[i]);
        printf("%s\n", line.c_str());
    }
}

void printPlanNote(const std::string &note)
{
    printf("# %s\n", note.c_str());
}

} // namespace zelk::cli
