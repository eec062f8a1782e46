// Engine calls that are not part of the library's contract, for the
// engine's own tests and tools (not exported from the shared library).
#ifndef AW_PORTRAIT_ENGINE_INTERNAL_H
#define AW_PORTRAIT_ENGINE_INTERNAL_H

namespace awpe {

// Drops the chosen background, as in a freshly loaded library.
void forgetBackground();

} // namespace awpe

#endif // AW_PORTRAIT_ENGINE_INTERNAL_H
