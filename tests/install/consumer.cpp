// Uses the installed header and library the way an appliance program would.
#include <stdio.h>

#include <string.h>

#include <zelkmount.h>
#include <zelkmount_version.h>

int main()
{
    if (strcmp(ZELKMOUNT_VERSION_TEXT, ZELK_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "installed header says %s, the package %s\n", ZELKMOUNT_VERSION_TEXT, ZELK_EXPECTED_VERSION);
        return 1;
    }
    Section section;
    if (section.initSection("general") != 0 || section.setAttr("iso admin only", "yes") != 0)
        return 1;
    printf("%s %s\n", section.getSecName(), section.getAttr("iso admin only"));
    return 0;
}
