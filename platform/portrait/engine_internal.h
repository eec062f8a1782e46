// Engine calls that are not part of the library's contract, for the
// engine's own tests and tools (not exported from the shared library).
#ifndef AW_PORTRAIT_ENGINE_INTERNAL_H
#define AW_PORTRAIT_ENGINE_INTERNAL_H

namespace awpe {

// With on, the person matte skips its edge refinements and is made as the
// first engine made it: the quality evaluation runs both and compares.
// [any thread, before a frame]
void setPlainMatte(bool on);

} // namespace awpe

#endif // AW_PORTRAIT_ENGINE_INTERNAL_H
