// kelvane.blackbox.bb: every black box class. The body binds its imports in a fixed
// order, then defines the enumerations, the configurable base, the Python, parsing,
// system and satex black boxes, and satex's argument records.
#include "kelvane/blackbox/bb/bb.hpp"
#include "kelvane/core/classbuilder.hpp"

namespace py = pybind11;
using kelvane::core::ClassBuilder;

namespace kelvane::blackbox {

namespace {

// Builds a Python Enum through ClassBuilder with enum.Enum as the base. The members have to be
// handed over before build(), because Enum turns class attributes into members while the class is
// being created; a value set on the finished class would stay a plain attribute. Two names with
// equal values would yield one member and an alias, so values must be distinct.
py::object build_enum(py::module_ &m, const char *name, const char *doc,
                      std::initializer_list<std::pair<const char *, py::object>> members) {
    py::module_ enum_module = py::module_::import("enum");
    ClassBuilder cls(m, name, py::make_tuple(enum_module.attr("Enum")));
    // A null doc skips the docstring, since py::str needs a real C string.
    if (doc != nullptr) cls.attr("__doc__", py::str(doc));
    for (const auto &[member, value] : members) cls.attr(member, value);
    return cls.build();
}

// Creates a namedtuple class whose fields take the order of the list. The module argument sets
// __module__ to m's name, which namedtuple would otherwise take from the calling Python frame;
// pickle finds the class by that module and name, so the result must be bound in m under the same
// name. A repeated field name or a Python keyword raises ValueError.
py::object record(py::module_ &m, const char *name, std::initializer_list<const char *> fields) {
    py::list names;
    for (const char *field : fields) names.append(py::str(field));
    return py::module_::import("collections").attr("namedtuple")(name, names, py::arg("module") = m.attr("__name__"));
}

}  // namespace

}  // namespace kelvane::blackbox

namespace kelvane {

using namespace kelvane::blackbox;

// Any failed import or attribute lookup throws and ends the initialisation, leaving the later
// names unbound.
void init_blackbox_bb(py::module_ &m) {
    py::module_ abc = py::module_::import("abc");
    for (const char *name : {"ABC", "abstractmethod", "abstractproperty"}) m.attr(name) = abc.attr(name);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("CNF") = py::module_::import("kelvane.formulas").attr("CNF");
    m.attr("get_program") = py::module_::import("kelvane.internalutils").attr("get_program");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("exists") = py::module_::import("kelvane.internalutils.utils").attr("exists");
    py::module_ enforcer = py::module_::import("kelvane.blackbox.enforcer");
    m.attr("ExecutionConstraints") = enforcer.attr("ExecutionConstraints");
    m.attr("DockerEnforcer") = enforcer.attr("DockerEnforcer");
    m.attr("Parameter") = py::module_::import("kelvane.tuning.basis").attr("Parameter");
    // The import yields the object that init_blackbox_satex put in sys.modules, so Repository is
    // read from the satex package itself, and this module cannot load without satex installed.
    py::module_ satex = py::module_::import("kelvane.blackbox.satex");
    m.attr("Repository") = satex.attr("Repository");
    m.attr("os") = py::module_::import("os");
    m.attr("satex") = satex;
    m.attr("signal") = py::module_::import("signal");
    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("resource") = py::module_::import("resource");
    m.attr("is_exe") = py::module_::import("kelvane.internalutils").attr("is_exe");

    // Carries finished classes to later builders, so the order of filling matters: redirection,
    // argument, blackbox and parsing are set before build_system_blackbox receives it, and system
    // is added before build_satex_blackbox does.
    BlackBoxClasses classes;
    classes.redirection = build_enum(m, "BlackBoxRedirection", "Blackbox redirection options",
                                     {{"Default", py::int_(1)},
                                      {"Stdout", py::int_(2)},
                                      {"Null", py::int_(3)},
                                      {"Process", py::int_(4)}});
    m.attr("BlackBoxRedirection") = classes.redirection;
    // The base is plain Enum, so a member does not equal its string: BlackBoxArgument.Seed differs
    // from "__BLACKBOX_SUBS_SEED__", and text substitution has to go through .value.
    classes.argument = build_enum(m, "BlackBoxArgument",
                                  "Placeholders of a SystemBlackBox command line, replaced in each run by the\n"
                                  "instance, the seed, and the wall time, CPU time and memory limits of the\n"
                                  "constraints.",
                                  {{"Instance", py::str("__BLACKBOX_SUBS_INSTANCE__")},
                                   {"Seed", py::str("__BLACKBOX_SUBS_SEED__")},
                                   {"Memory", py::str("__BLACKBOX_SUBS_MEMORY__")},
                                   {"WallTime", py::str("__BLACKBOX_SUBS_WALLTIME__")},
                                   {"CPUTime", py::str("__BLACKBOX_SUBS_CPUTIME__")}});
    m.attr("BlackBoxArgument") = classes.argument;

    // Built ahead of BlackBox because build_blackbox takes it as an argument.
    py::object class_or_instance_method = build_class_or_instance_method(m);
    m.attr("ClassOrInstanceMethod") = class_or_instance_method;
    classes.blackbox = build_blackbox(m, class_or_instance_method);
    m.attr("BlackBox") = classes.blackbox;
    m.attr("PythonBlackBox") = build_python_blackbox(m, classes.blackbox);
    classes.parsing = build_parsing_blackbox(m, classes.blackbox);
    m.attr("ParsingBlackBox") = classes.parsing;
    py::object disable_constraints = ClassBuilder(m, "DisableConstraints").build();
    m.attr("DisableConstraints") = disable_constraints;
    classes.system = build_system_blackbox(m, classes, disable_constraints);
    m.attr("SystemBlackBox") = classes.system;

    m.attr("SatexArgsInfo") = record(m, "SatexArgsInfo", {"pattern", "refresh_list"});
    // Tuples compare by content, so SatexArgsInfo("a", True) equals SatexArgsInfoNoPattern("a",
    // True); code that must tell the two apart has to check the type.
    m.attr("SatexArgsInfoNoPattern") = record(m, "SatexArgsInfoNoPattern", {"all", "refresh_list"});
    m.attr("SatexArgsRun") = record(m, "SatexArgsRun", {"pretend", "pull"});
    // No defaults are set, so a caller must supply all four fields.
    m.attr("SatexArgsRunTimeout") = record(m, "SatexArgsRunTimeout", {"pretend", "pull", "timeout", "fail_if_timeout"});
    m.attr("SatexBlackBox") = build_satex_blackbox(m, classes);
}

// kelvane.blackbox.satex is the satex module itself: the body puts it in sys.modules,
// and the import system hands that object out in place of the row's placeholder.
void init_blackbox_satex(py::module_ &m) {
    // The key is this module's own __name__, so anything set on m would not be visible to
    // importers. If importing satex fails, the entry is left unchanged.
    py::module_::import("sys").attr("modules")[m.attr("__name__")] = py::module_::import("satex");
}

void init_blackbox(py::module_ &m) {
    // Importing bb runs its whole initialisation, including its own imports of the enforcer and
    // satex submodules.
    py::module_ bb = py::module_::import("kelvane.blackbox.bb");
    for (const char *name : {"SatexBlackBox", "SystemBlackBox", "BlackBox", "BlackBoxRedirection", "PythonBlackBox"})
        m.attr(name) = bb.attr(name);
    py::module_ enforcer = py::module_::import("kelvane.blackbox.enforcer");
    // RunSolver is re-exported from here only; bb binds just the other two enforcer names.
    for (const char *name : {"ExecutionConstraints", "RunSolver", "DockerEnforcer"}) m.attr(name) = enforcer.attr(name);
}

}  // namespace kelvane
