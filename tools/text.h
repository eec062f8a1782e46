// How avhost prints what the user gave it: paths, keys and values may hold
// any byte, and a message must stay one readable line on a terminal.
#ifndef AVHOST_TEXT_H
#define AVHOST_TEXT_H

#include <string>

namespace avhost {

// s with control bytes and DEL written as \n, \t or \xNN, and a value longer
// than about 100 characters cut in the middle ("start...end").
std::string shown(const std::string& s);
// s with control bytes escaped as by shown(), never shortened (log lines).
std::string escaped(const std::string& s);

} // namespace avhost

#endif // AVHOST_TEXT_H
