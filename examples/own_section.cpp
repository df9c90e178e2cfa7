// own_section: who owns a Section handed to Conf::addSection(Section *), in
// both outcomes: taken, the Conf owns it (and frees it); refused, the caller
// still owns it and deletes it.
//
//   own_section MOUNTPOINT
#include <stdio.h>

#include <memory>

#include "zelkmount.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: own_section MOUNTPOINT\n");
        return 2;
    }
    Conf conf;
    const std::string file = Conf::defaultPath();
    if (conf.init(file.c_str()) != 0) {
        fprintf(stderr, "own_section: %s\n", zelkLastErrorLine().c_str());
        return 1;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // A unique_ptr holds it until the Conf takes it.
        auto section = std::make_unique<Section>();
        if (section->initSection(argv[1]) != 0 || section->setMountPoint(argv[1]) != 0) {
            fprintf(stderr, "own_section: %s\n", zelkLastErrorLine().c_str());
            return 1;
        }
        zelkClearError();
        if (conf.addSection(section.get()) == 0) {
            section.release();   // the Conf owns it now
            printf("attempt %d: taken; the Conf owns it\n", attempt);
        } else {
            // Refused (the second time: a section holds that mount point): still ours,
            // and the unique_ptr deletes it.
            printf("attempt %d: refused (%s); the caller still owns it\n", attempt, zelkLastErrorLine().c_str());
        }
    }
    return 0;
}
