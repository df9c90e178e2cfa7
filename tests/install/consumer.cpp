// Uses the installed header and library the way an appliance program would.
#include <stdio.h>

#include <zelkmount.h>

int main()
{
    Section section;
    if (section.initSection("general") != 0 || section.setAttr("iso admin only", "yes") != 0)
        return 1;
    printf("%s %s\n", section.getSecName(), section.getAttr("iso admin only"));
    return 0;
}
