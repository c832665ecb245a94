#pragma once

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Registers LazyLobChunkIterator and LazyLob, in that order.
void register_lazy_lob_classes(pybind11::module_& module);

}  // namespace sdf::bindings
