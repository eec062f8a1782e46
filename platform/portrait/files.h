// File checks of the engine, the one place that asks the platform about
// paths.
#ifndef AW_PORTRAIT_FILES_H
#define AW_PORTRAIT_FILES_H

#include <string>

namespace awpe {

bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

} // namespace awpe

#endif // AW_PORTRAIT_FILES_H
