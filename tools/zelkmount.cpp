#include <stdio.h>

#include "zelkmount.h"

int main()
{
    printf("zelkmount %d.%d.%d\n", ZELKMOUNT_VERSION_MAJOR, ZELKMOUNT_VERSION_MINOR, ZELKMOUNT_VERSION_PATCH);
    return 0;
}
