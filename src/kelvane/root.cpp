// The package root: the version record, and the importer that serves the submodules.
#include "kelvane/core/function.hpp"
#include "kelvane/core/importer.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kelvane, m) {
    kelvane::core::init_function_type(m);
    kelvane::core::install_importer(m);

    py::module_ collections = py::module_::import("collections");
    m.attr("collections") = collections;
    py::object version_info_type =
        collections.attr("namedtuple")("VersionInfo", py::make_tuple("major", "minor", "micro", "release_level"),
                                       py::arg("module") = "kelvane");
    m.attr("VersionInfo") = version_info_type;
    py::object version_info = version_info_type(0, 6, 0, "beta");
    m.attr("version_info") = version_info;
    py::list parts;
    for (int i = 0; i < 3; ++i) parts.append(py::str(version_info[py::int_(i)]));
    m.attr("__version__") = py::str(".").attr("join")(parts);
}
