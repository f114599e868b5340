// One row per module: dotted name, package or not, body function. A parent package
// has a row of its own before its submodules.
#include "kelvane/modules.hpp"

#include <iterator>

namespace py = pybind11;

namespace kelvane {

void init_empty_package(py::module_ &);
void init_testing(py::module_ &);
void init_internalutils(py::module_ &);
void init_internalutils_utils(py::module_ &);

// kelvane.running and the log reader
void init_internalutils_parsing(py::module_ &);
void init_running(py::module_ &);
void init_running_parsing(py::module_ &);
void init_running_processor(py::module_ &);

// kelvane.abstractscenario and the experiment runner
void init_abstractscenario(py::module_ &);
void init_abstractscenario_abstractscenario(py::module_ &);
void init_running_runner(py::module_ &);

// kelvane.modelling
void init_modelling(py::module_ &);
void init_modelling_modelling(py::module_ &);
void init_modelling_expressions(py::module_ &);
void init_modelling_utils(py::module_ &);
void init_modelling_calc(py::module_ &);
void init_modelling_problem(py::module_ &);
void init_modelling_translators(py::module_ &);

// kelvane.formulas
void init_formulas(py::module_ &);
void init_formulas_absformula(py::module_ &);
void init_formulas_cnf(py::module_ &);
void init_formulas_wcnf(py::module_ &);
void init_formulas_qcnf(py::module_ &);
void init_formulas_loaders(py::module_ &);
void init_formulas_loaders_wrapper(py::module_ &);
void init_formulas_loaders_loaders(py::module_ &);
void init_formulas_preprocessors(py::module_ &);
void init_formulas_preprocessors_preprocessors(py::module_ &);
void init_formulas_visualization(py::module_ &);
void init_formulas_visualization_visualization(py::module_ &);

// kelvane.encoders
void init_encoders_pb(py::module_ &);
void init_encoders_pb_encoder(py::module_ &);
void init_encoders_pb_incremental_encoder(py::module_ &);
void init_pycard(py::module_ &);

// kelvane.solvers
void init_solvers_sat(py::module_ &);
void init_solvers_sat_pyisat(py::module_ &);
void init_solvers_sat_utils(py::module_ &);
void init_solvers_sat_utils_loaders(py::module_ &);

// kelvane.tuning
void init_tuning(py::module_ &);
void init_tuning_basis(py::module_ &);
void init_tuning_configurators(py::module_ &);
void init_tuning_configurators_abstract_configurator(py::module_ &);
void init_tuning_configurators_entrypoint(py::module_ &);
void init_tuning_configurators_configurator_wrapper(py::module_ &);
void init_tuning_configurators_smac(py::module_ &);
void init_tuning_configurators_zvt(py::module_ &);
void init_tuning_configurators_utils(py::module_ &);
void init_tuning_configurators_utils_generic(py::module_ &);
void init_tuning_configurators_utils_smac(py::module_ &);
void init_tuning_configurators_utils_zvt(py::module_ &);

// kelvane.blackbox
void init_blackbox(py::module_ &);
void init_blackbox_bb(py::module_ &);
void init_blackbox_enforcer(py::module_ &);
void init_blackbox_satex(py::module_ &);

// kelvane.applications
void init_applications(py::module_ &);
void init_applications_lsu(py::module_ &);
void init_applications_linear(py::module_ &);


namespace {

const ModuleEntry module_table[] = {
    {"kelvane._testing", false, init_testing},
    {"kelvane.internalutils", true, init_internalutils},
    {"kelvane.internalutils.utils", false, init_internalutils_utils},

    // kelvane.running and the log reader
    {"kelvane.internalutils.parsing", false, init_internalutils_parsing},
    {"kelvane.running", true, init_running},
    {"kelvane.running.parsing", false, init_running_parsing},
    {"kelvane.running.processor", false, init_running_processor},

    // kelvane.abstractscenario and the experiment runner
    {"kelvane.abstractscenario", true, init_abstractscenario},
    {"kelvane.abstractscenario.abstractscenario", false, init_abstractscenario_abstractscenario},
    {"kelvane.running.runner", false, init_running_runner},

    // kelvane.modelling
    {"kelvane.modelling", true, init_modelling},
    {"kelvane.modelling.modelling", false, init_modelling_modelling},
    {"kelvane.modelling.expressions", false, init_modelling_expressions},
    {"kelvane.modelling.utils", false, init_modelling_utils},
    {"kelvane.modelling.calc", false, init_modelling_calc},
    {"kelvane.modelling.problem", false, init_modelling_problem},
    {"kelvane.modelling.translators", false, init_modelling_translators},

    // kelvane.formulas
    {"kelvane.formulas", true, init_formulas},
    {"kelvane.formulas.absformula", false, init_formulas_absformula},
    {"kelvane.formulas.cnf", false, init_formulas_cnf},
    {"kelvane.formulas.wcnf", false, init_formulas_wcnf},
    {"kelvane.formulas.qcnf", false, init_formulas_qcnf},
    {"kelvane.formulas.loaders", true, init_formulas_loaders},
    {"kelvane.formulas.loaders.wrapper", false, init_formulas_loaders_wrapper},
    {"kelvane.formulas.loaders.loaders", false, init_formulas_loaders_loaders},
    {"kelvane.formulas.preprocessors", true, init_formulas_preprocessors},
    {"kelvane.formulas.preprocessors.preprocessors", false, init_formulas_preprocessors_preprocessors},
    {"kelvane.formulas.visualization", true, init_formulas_visualization},
    {"kelvane.formulas.visualization.visualization", false, init_formulas_visualization_visualization},

    // kelvane.encoders
    {"kelvane.encoders", true, init_empty_package},
    {"kelvane.encoders.gadgets", true, init_empty_package},
    {"kelvane.encoders.pb", true, init_encoders_pb},
    {"kelvane.encoders.pb.encoder", false, init_encoders_pb_encoder},
    {"kelvane.encoders.pb.incremental_encoder", false, init_encoders_pb_incremental_encoder},
    {"kelvane.pycard", false, init_pycard},

    // kelvane.solvers
    {"kelvane.solvers", true, init_empty_package},
    {"kelvane.solvers.sat", true, init_solvers_sat},
    {"kelvane.solvers.sat.pyisat", false, init_solvers_sat_pyisat},
    {"kelvane.solvers.sat.utils", true, init_solvers_sat_utils},
    {"kelvane.solvers.sat.utils.loaders", false, init_solvers_sat_utils_loaders},

    // kelvane.tuning
    {"kelvane.tuning", true, init_tuning},
    {"kelvane.tuning.basis", false, init_tuning_basis},
    {"kelvane.tuning.configurators", true, init_tuning_configurators},
    {"kelvane.tuning.configurators.abstract_configurator", false, init_tuning_configurators_abstract_configurator},
    {"kelvane.tuning.configurators.entrypoint", false, init_tuning_configurators_entrypoint},
    {"kelvane.tuning.configurators.configurator_wrapper", false, init_tuning_configurators_configurator_wrapper},
    {"kelvane.tuning.configurators.smac", false, init_tuning_configurators_smac},
    {"kelvane.tuning.configurators.zvt", false, init_tuning_configurators_zvt},
    {"kelvane.tuning.configurators.utils", true, init_tuning_configurators_utils},
    {"kelvane.tuning.configurators.utils.generic", false, init_tuning_configurators_utils_generic},
    {"kelvane.tuning.configurators.utils.smac", false, init_tuning_configurators_utils_smac},
    {"kelvane.tuning.configurators.utils.zvt", false, init_tuning_configurators_utils_zvt},

    // kelvane.blackbox
    {"kelvane.blackbox", true, init_blackbox},
    {"kelvane.blackbox.bb", false, init_blackbox_bb},
    {"kelvane.blackbox.enforcer", false, init_blackbox_enforcer},
    {"kelvane.blackbox.satex", false, init_blackbox_satex},

    // kelvane.applications
    {"kelvane.applications", true, init_applications},
    {"kelvane.applications.lsu", false, init_applications_lsu},
    {"kelvane.applications.linear", false, init_applications_linear},
};

}  // namespace

const ModuleEntry *find_module(std::string_view name) {
    for (const ModuleEntry &entry : module_table)
        if (name == entry.name) return &entry;
    return nullptr;
}

void init_empty_package(py::module_ &) {}

}  // namespace kelvane
