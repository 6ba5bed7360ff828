// The NetCDF C library, loaded when results.nc is written and not before:
// linked in, it and the HDF5, curl and Kerberos libraries under it would
// cost every dezarun process (a plain single run included) about 50 ms of
// start-up. Raises Exception when the library cannot be loaded.
#pragma once

#include <netcdf.h>

namespace ensemble {

struct NetcdfLib {
// clang-format off
#define DEZA_NC_FUNCTIONS(X) \
    X(nc_create) \
    X(nc_close) \
    X(nc_abort) \
    X(nc_strerror) \
    X(nc_put_att_text) \
    X(nc_def_dim) \
    X(nc_def_var) \
    X(nc_def_var_fill) \
    X(nc_def_var_chunking) \
    X(nc_def_var_fletcher32) \
    X(nc_set_var_chunk_cache) \
    X(nc_enddef) \
    X(nc_put_vara_double) \
    X(nc_put_vara_string) \
    X(nc_put_var_double) \
    X(nc_open) \
    X(nc_free_string) \
    X(nc_get_var_double) \
    X(nc_get_var_schar) \
    X(nc_get_var_string) \
    X(nc_get_vara_double) \
    X(nc_inq_dimid) \
    X(nc_inq_dimlen) \
    X(nc_inq_nvars) \
    X(nc_inq_var) \
    X(nc_inq_var_fill) \
    X(nc_inq_var_fletcher32) \
    X(nc_inq_varid) \
    X(nc_inq_vartype)
// clang-format on
// The argument is a name, which parentheses would turn into an expression.
#define DEZA_NC_POINTER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    DEZA_NC_FUNCTIONS(DEZA_NC_POINTER)
#undef DEZA_NC_POINTER
};

const NetcdfLib& Netcdf();

}  // namespace ensemble
