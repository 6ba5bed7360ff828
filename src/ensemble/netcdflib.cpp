/*
 * Loads the NetCDF C library with dlopen on the first call to Netcdf and fills one static
 * NetcdfLib with every function DEZA_NC_FUNCTIONS lists, so later calls return the same table
 * without loading it again.
 */
#include "ensemble/netcdflib.h"

#include <dlfcn.h>

#include <string>

#include "model/stypes.h"

#ifndef DEZA_NETCDF_LIBRARY
#define DEZA_NETCDF_LIBRARY "libnetcdf.so"
#endif

namespace ensemble {

const NetcdfLib& Netcdf()
{
    static NetcdfLib lib;
    static bool loaded = false;
    if (loaded) return lib;
    void* handle = nullptr;
    std::string tried;
    for (const char* name : {DEZA_NETCDF_LIBRARY, "libnetcdf.so.19", "libnetcdf.so"}) {
        handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
        tried += std::string(tried.empty() ? "" : ", ") + name;
    }
    if (!handle) throw Exception("Cannot load the NetCDF library (tried " + tried + ")");
#define DEZA_NC_LOAD(name)                                                   \
    lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
    if (!lib.name) throw Exception("The NetCDF library has no " #name);
    DEZA_NC_FUNCTIONS(DEZA_NC_LOAD)
#undef DEZA_NC_LOAD
    loaded = true;
    return lib;
}

}  // namespace ensemble
