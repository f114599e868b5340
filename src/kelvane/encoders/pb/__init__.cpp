// kelvane.encoders.pb: re-exports Encoder and IncrementalEncoder.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

// Imports both submodules while filling `m`, so each must be importable by then; a failed import
// or attribute lookup throws py::error_already_set.
void init_encoders_pb(py::module_ &m) {
    m.attr("Encoder") = py::module_::import("kelvane.encoders.pb.encoder").attr("Encoder");
    m.attr("IncrementalEncoder") =
        py::module_::import("kelvane.encoders.pb.incremental_encoder").attr("IncrementalEncoder");
}

}  // namespace kelvane
