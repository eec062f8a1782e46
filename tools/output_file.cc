#include "output_file.h"

#include "platform.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace avhost {

Failure systemFailure(const std::string& path) {
    // errno is saved first because later calls may change it; call this straight after the failing
    // operation.
    const int e = errno;
    const std::string why = std::strerror(e);
#ifdef EDQUOT
    const bool full = e == ENOSPC || e == EDQUOT;
#else
    const bool full = e == ENOSPC; // Windows has no quotas of its own errno
#endif
    if (full) return otherFailure(shown(path) + ": " + why + " (free some space, or write elsewhere)");
    return otherFailure(shown(path) + ": " + why);
}

Failure stoppedFailure(const std::string& during) {
#ifdef _WIN32
    const int status = 130; // as a console's Ctrl-C gives
#else
    const int status = 128 + (interruptSignal() > 0 ? interruptSignal() : 2);
#endif
    return Failure{status, "stopped by " + interruptName() + " " + during};
}

namespace {

bool isDirectory(const std::string& path) { return pathKind(path) == PathKind::Folder; }

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of(kPathSeparators);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

std::string stagingPath(const std::string& target, const std::string& suffix) {
    const std::size_t slash = target.find_last_of(kPathSeparators);
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t room = kNameMax - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        // Not inside a UTF-8 character: its continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder + "." + name + suffix;
}

MadeFolders::~MadeFolders() {
    // Newest first, so that inner folders go before the ones that hold them.
    for (auto it = m_Made.rbegin(); it != m_Made.rend(); ++it) removeFolder(*it);
}

Failure MadeFolders::make(const std::string& path) {
    // Tries each prefix that ends at a separator or at the end: "out/a/b" gives "out", "out/a",
    // "out/a/b". Starting at 1 avoids an empty prefix for absolute paths.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && !isPathSeparator(path[pos])) continue;
        const std::string part = path.substr(0, pos);
        if (isPathSeparator(part.back()) || isDirectory(part)) continue;
        if (makeFolder(part)) {
            m_Made.push_back(part);
            continue;
        }
        if (errno != EEXIST) return systemFailure(part);
        // Something appeared under this name after the check above. A folder is accepted but not
        // recorded, so the destructor leaves it alone.
        if (!isDirectory(part)) return badInput(shown(part) + " exists and is not a folder; name another output");
    }
    return {};
}

Failure MadeFolders::makeParentsOf(const std::string& path) {
    const std::string parent = parentOf(path);
    return parent == "." || parent == "/" ? Failure{} : make(parent);
}

StagedFile::~StagedFile() {
    if (m_Fd >= 0) closeFile(m_Fd);
    if (!m_Committed && !m_Temp.empty()) removeFile(m_Temp);
}

Failure StagedFile::create() {
    if (Failure f = m_Folders.makeParentsOf(m_Target)) return f;
    const std::string parent = parentOf(m_Target);
    // Hidden, and named after the target, so a left-over (power cut) is
    // recognisable; mkstemp makes it unique and ours alone.
    std::string pattern = stagingPath(m_Target, ".avhost-XXXXXX");
    const int fd = createUniqueFile(&pattern);
    if (fd < 0) return systemFailure(parent);
    m_Fd = fd;
    m_Temp = pattern;
    return {};
}

// Hands the descriptor to the caller, who must then close it: the destructor and commit() skip
// theirs, and commit() no longer syncs the data.
int StagedFile::releaseFd() {
    const int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

Failure StagedFile::complete() {
    if (m_Fd >= 0) {
        if (!syncFile(m_Fd)) return systemFailure(m_Target);
        const int fd = m_Fd;
        m_Fd = -1;
        if (!closeFile(fd)) return systemFailure(m_Target);
    }
    return {};
}

Failure StagedFile::commit() {
    if (Failure f = complete()) return f;
    if (!replaceFile(m_Temp, m_Target)) return systemFailure(m_Target);
    m_Committed = true;
    m_Folders.keep();
    return {};
}

} // namespace avhost
