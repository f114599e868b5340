// kelvane.solvers.sat.solverbinder: the solver classes Glucose41 and Cadical, and the DIMACS
// readers load_cnf and load_wcnf. Each error type of the plain C++ parts is mapped here, once.
#include "sat/solver.hpp"
#include "solverbinder/bind_oracle.hpp"
#include "solverbinder/cadical_oracle.hpp"
#include "solverbinder/convert.hpp"
#include "solverbinder/glucose_oracle.hpp"
#include "solverbinder/readers.hpp"

namespace py = pybind11;
using namespace kelvane::solverbinder;

namespace {

void set_key_error(const std::string &key) {
    py::str text(key);
    PyErr_SetObject(PyExc_KeyError, text.ptr());
}

// OSError(errno, strerror, filename); the name decoded as os.fsdecode does.
void set_os_error(int error, const std::string &path) {
    errno = error;
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) return;  // the decoding error stands
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
}

void translate(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const NotOffered &e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const WrongState &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const UnknownParameter &e) {
        set_key_error(e.key);
    } catch (const BadParameterValue &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const BadParameterType &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const CannotHold &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const DimacsError &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const FileError &e) {
        set_os_error(e.error, e.path);
    } catch (const kelvane::sat::Error &e) {
        using Kind = kelvane::sat::Error::Kind;
        switch (e.kind()) {
        case Kind::argument: PyErr_SetString(PyExc_ValueError, e.what()); break;
        case Kind::state: PyErr_SetString(PyExc_RuntimeError, e.what()); break;
        case Kind::unknown_option: set_key_error(e.what()); break;
        case Kind::io: set_os_error(e.errno_value(), e.path()); break;
        // The engine is Glucose41's alone: its message begins "cannot hold variable N".
        case Kind::memory: PyErr_SetString(PyExc_MemoryError, ("Glucose41 " + std::string(e.what())).c_str()); break;
        }
    } catch (const std::runtime_error &) {
        // pybind11's object constructors report a failed allocation as a runtime_error over
        // the MemoryError that CPython set: that MemoryError is the one the caller sees.
        if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(solverbinder, m) {
    m.doc() = "Incremental SAT solver classes and fast DIMACS readers.";
    py::register_exception_translator(translate);
    bind_oracle_base(m);
    bind_engine<GlucoseOracle>(m, "Glucose41", "kelvane's Glucose 4.1 style CDCL solver, with every oracle method.");
    auto cadical = bind_engine<CadicalOracle>(m, "Cadical", "The CaDiCaL 1.5.3 solver, through the oracle contract.");
    bind_cadical_methods(cadical);
    bind_readers(m);
}
