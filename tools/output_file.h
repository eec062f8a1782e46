// Outputs that never cost the user a file: everything is written to a
// temporary name beside the target and renamed into place only when the
// whole output is complete. Until then an existing file stays as it was, and
// a failure (or a refusal) removes the temporary and the folders made for it.
#ifndef AVHOST_OUTPUT_FILE_H
#define AVHOST_OUTPUT_FILE_H

#include "failure.h"

#include <string>
#include <vector>

namespace avhost {

// Folders made for an output, removed again (when still empty) unless kept.
class MadeFolders {
public:
    ~MadeFolders();
    // Makes the missing folders of path's parent.
    Failure makeParentsOf(const std::string& path);
    // Makes path and its missing parents.
    Failure make(const std::string& path);
    void keep() { m_Made.clear(); }

private:
    std::vector<std::string> m_Made; // in the order made
};

// The hidden name beside target that an output is staged under:
// ".NAME" + suffix, NAME shortened (on a character's boundary) where the
// whole would not fit in a file name.
std::string stagingPath(const std::string& target, const std::string& suffix);

// One output file written under a temporary name beside target.
class StagedFile {
public:
    explicit StagedFile(std::string target) : m_Target(std::move(target)) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file unless committed.
    ~StagedFile();

    // Makes the parent folders and creates the temporary file.
    Failure create();
    const std::string& target() const { return m_Target; }
    const std::string& tempPath() const { return m_Temp; }
    // Open descriptor of the temporary file (owned; see releaseFd).
    int fd() const { return m_Fd; }
    // Hands the descriptor to a writer that closes it itself.
    int releaseFd();
    // Flushes the data to the disk and closes the file: complete, but not
    // yet in place.
    Failure complete();
    // Completes the file when that was not done, and renames it into place.
    Failure commit();

private:
    std::string m_Target, m_Temp;
    int m_Fd = -1;
    bool m_Committed = false;
    MadeFolders m_Folders;
};

} // namespace avhost

#endif // AVHOST_OUTPUT_FILE_H
