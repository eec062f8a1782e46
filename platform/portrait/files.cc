#include "files.h"

#include <sys/stat.h>

namespace awpe {

// stat() serves both platforms: MinGW's takes the host's narrow (ANSI code
// page) path, the form a Windows host hands the library.
bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace awpe
