#include "kelvane/core/generator.hpp"

namespace kelvane::core {

py::object deferred_generator(py::object produce) {
    py::module_ itertools = py::module_::import("itertools");
    // Lazy to the first item: starmap calls produce() only when chain asks for its first iterable.
    py::object items = itertools.attr("chain").attr("from_iterable")(
        itertools.attr("starmap")(produce, py::make_tuple(py::tuple())));
    // KeysView's __iter__ is a generator function ("yield from" its mapping), so this is a
    // generator object without any code of our own.
    return py::module_::import("collections.abc").attr("KeysView")(items).attr("__iter__")();
}

}  // namespace kelvane::core
