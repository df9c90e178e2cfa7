// Runs a fuzz target over every file of the folders (or files) named on the
// command line, so the seed corpus is replayed in CTest without libFuzzer.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replayFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 1;
}

int main(int argc, char **argv)
{
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            replayed += replayFile(argv[i]);
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr)
            continue;
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                replayed += replayFile(std::string(argv[i]) + "/" + entry->d_name);
        closedir(dir);
    }
    printf("replayed %d inputs\n", replayed);
    return 0;
}
