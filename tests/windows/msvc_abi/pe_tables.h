// The import and export tables of 32-bit PE files, read the way the Windows
// loader reads them, for the checks of the MSVC-ABI test host.
#ifndef MSVC_ABI_PE_TABLES_H
#define MSVC_ABI_PE_TABLES_H

#include <stddef.h>

// Checks that every name file (in folder, which ends in a separator)
// imports is exported by the DLL of that name in folder or, for a DLL not
// there, by the one Windows loads. Returns the number of names checked, or
// -1 with every missing name (or the reason it could not check) in report.
int checkImports(const char* folder, const char* file, char* report, size_t size);

// The import address table entry through which the loaded module calls
// name of dll, or null.
void** importSlot(void* module, const char* dll, const char* name);

#endif // MSVC_ABI_PE_TABLES_H
