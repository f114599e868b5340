// One row per module: dotted name, package or not, body function, description. A parent
// package has a row of its own before its submodules.
#include "kelvane/modules.hpp"

#include <iterator>

namespace py = pybind11;

namespace kelvane {

// Body shared by the rows kelvane.encoders, kelvane.encoders.gadgets and kelvane.solvers, packages
// that only hold other modules or nothing. It is defined at the end of this file; the other bodies
// are just declared here so that the table can take their addresses.
void init_empty_package(py::module_ &);
// The row of kelvane._testing has a null description, so this body has to set the module's __doc__
// itself.
void init_testing(py::module_ &);
// Also a null description: the package's __doc__ is left to this body, while its submodule utils
// gets one from the table.
void init_internalutils(py::module_ &);
void init_internalutils_utils(py::module_ &);

// kelvane.running and the log reader
void init_internalutils_parsing(py::module_ &);
// This body imports kelvane.running.runner, then processor, then parsing. The rows of all three
// must therefore be found while the package's own body is still running.
void init_running(py::module_ &);
// Creates the tag classes and ParsingInfo; init_running then copies ParsingInfo up into the
// package.
void init_running_parsing(py::module_ &);
// Must leave parse_scenario on its module, since init_running reads that attribute right after the
// import.
void init_running_processor(py::module_ &);

// kelvane.abstractscenario and the experiment runner
void init_abstractscenario(py::module_ &);
// The word is doubled because the package and its submodule share it: kelvane.abstractscenario and
// kelvane.abstractscenario.abstractscenario are two rows with two bodies.
void init_abstractscenario_abstractscenario(py::module_ &);
void init_running_runner(py::module_ &);

// kelvane.modelling
void init_modelling(py::module_ &);
// Again a package and a submodule with the same last word; find_module compares whole dotted
// names, so the two rows cannot be confused.
void init_modelling_modelling(py::module_ &);
void init_modelling_expressions(py::module_ &);
// Publishes _as_complete_tree, the Python entry to the tree builder that native callers reach
// through modelling/utils.hpp.
void init_modelling_utils(py::module_ &);
void init_modelling_calc(py::module_ &);
void init_modelling_problem(py::module_ &);
void init_modelling_translators(py::module_ &);

// kelvane.formulas
void init_formulas(py::module_ &);
// A direct child of kelvane.formulas, like cnf, wcnf and qcnf below, so submodules_of lists it for
// that package.
void init_formulas_absformula(py::module_ &);
void init_formulas_cnf(py::module_ &);
void init_formulas_wcnf(py::module_ &);
void init_formulas_qcnf(py::module_ &);
// A package inside a package: submodules_of("kelvane.formulas") returns its row, but the rows of
// wrapper and loaders only come back when asked for "kelvane.formulas.loaders".
void init_formulas_loaders(py::module_ &);
void init_formulas_loaders_wrapper(py::module_ &);
void init_formulas_loaders_loaders(py::module_ &);
// Another nested package, whose one submodule repeats its name, so the two bodies differ by the
// doubled suffix.
void init_formulas_preprocessors(py::module_ &);
void init_formulas_preprocessors_preprocessors(py::module_ &);
// Same layout as preprocessors: the package row comes first, then the submodule of the same name.
void init_formulas_visualization(py::module_ &);
void init_formulas_visualization_visualization(py::module_ &);

// kelvane.encoders
void init_encoders_pb(py::module_ &);
// The parent kelvane.encoders.pb has a body of its own, but the grandparent kelvane.encoders uses
// init_empty_package.
void init_encoders_pb_encoder(py::module_ &);
void init_encoders_pb_incremental_encoder(py::module_ &);
// Puts the imported pycard module in sys.modules under the row's name, so a description on the row
// would land on a placeholder that is dropped; the row's description is null.
void init_pycard(py::module_ &);

// kelvane.solvers
void init_solvers_sat(py::module_ &);
// Its package kelvane.solvers.sat has a body, while kelvane.solvers above it is served by
// init_empty_package.
void init_solvers_sat_pyisat(py::module_ &);
// A package row, since kelvane.solvers.sat.utils.loaders lies below it.
void init_solvers_sat_utils(py::module_ &);
void init_solvers_sat_utils_loaders(py::module_ &);

// kelvane.tuning
void init_tuning(py::module_ &);
// The one row under kelvane.tuning with a null description, so this body provides the module's
// __doc__.
void init_tuning_basis(py::module_ &);
// A package with both plain modules and the nested package utils below it.
void init_tuning_configurators(py::module_ &);
void init_tuning_configurators_abstract_configurator(py::module_ &);
void init_tuning_configurators_entrypoint(py::module_ &);
void init_tuning_configurators_configurator_wrapper(py::module_ &);
void init_tuning_configurators_smac(py::module_ &);
void init_tuning_configurators_zvt(py::module_ &);
// The deepest package of this group; its children generic, smac and zvt have four dots in their
// names.
void init_tuning_configurators_utils(py::module_ &);
void init_tuning_configurators_utils_generic(py::module_ &);
// Not to be mixed up with init_tuning_configurators_smac: that one fills
// kelvane.tuning.configurators.smac, this one the smac module under utils. Both have the same
// signature, so swapping them in the table would still compile.
void init_tuning_configurators_utils_smac(py::module_ &);
// The same pairing as for smac: this body belongs to the zvt row under utils.
void init_tuning_configurators_utils_zvt(py::module_ &);

// kelvane.blackbox
void init_blackbox(py::module_ &);
// Null description in the table, as for kelvane.blackbox itself and satex; these three bodies set
// their own __doc__.
void init_blackbox_bb(py::module_ &);
// The only row of the blackbox group whose __doc__ comes from the table.
void init_blackbox_enforcer(py::module_ &);
void init_blackbox_satex(py::module_ &);

// kelvane.applications
void init_applications(py::module_ &);
// None of the three applications rows has a description, so each of their bodies sets its module's
// __doc__.
void init_applications_lsu(py::module_ &);
void init_applications_linear(py::module_ &);


namespace {

// The link between a dotted name and the function that fills the module. To add a module, declare
// its body above and add a row here. The flag must be true for a name that has rows below it, as
// it is for each such parent here; kelvane.encoders.gadgets shows that a package may also have no
// children. The strings are literals and the table is constant, so pointers to rows stay valid as
// long as the extension is loaded.
const ModuleEntry module_table[] = {
    {"kelvane._testing", false, init_testing, nullptr},
    {"kelvane.internalutils", true, init_internalutils, nullptr},
    {"kelvane.internalutils.utils", false, init_internalutils_utils,
     "Helpers shared by the package.\n\n"
     "Program lookup (get_program, is_exe), path checks (exists, path_or_err), parse_bool, the time and "
     "memory unit parsers (none_parse_time_units, none_parse_mem_units) and ErrorHandlerParser."},

    // kelvane.running and the log reader
    {"kelvane.internalutils.parsing", false, init_internalutils_parsing, nullptr},
    {"kelvane.running", true, init_running,
     "Experiments over tasks, seeds and solvers, and their results.\n\n"
     "RunningScenario (every task with every seed on every solver, driven by kelvane-run), parse_scenario "
     "(the logs of an experiment into a table) and ParsingInfo (what to read from a log)."},
    {"kelvane.running.parsing", false, init_running_parsing,
     "ParsingInfo, which names what to read from a solver log.\n\n"
     "With its tags: Tag, StandardTag, CastingTag and ModelTag."},
    {"kelvane.running.processor", false, init_running_processor,
     "Experiment results.\n\n"
     "parse_scenario reads the logs of an experiment into a pandas table; num_solved, par_score, "
     "average_over_seeds, virtual_best_solver, get_scores, get_scores_solvers and verify analyse it."},

    // kelvane.abstractscenario and the experiment runner
    {"kelvane.abstractscenario", true, init_abstractscenario,
     "Scenario directories, shared by experiments and configurators.\n\n"
     "AbstractScenario, its entry-point script and the entry point's command line."},
    {"kelvane.abstractscenario.abstractscenario", false, init_abstractscenario_abstractscenario,
     "AbstractScenario, the base of scenario directories.\n\n"
     "A scenario directory holds a pickled experiment or configurator scenario beside its entry-point "
     "script; abstract_scenario_entrypoint and AbstractScenarioContext serve the entry point's command line."},
    {"kelvane.running.runner", false, init_running_runner,
     "The experiment runner.\n\n"
     "RunningScenario and the kelvane-run command line (running_cli_entrypoint)."},

    // kelvane.modelling
    {"kelvane.modelling", true, init_modelling,
     "Boolean and pseudo-Boolean expressions, and problems made of them.\n\n"
     "Expressions are built with Python's operators over Bool and Int (And, Or, Not, If, Iff, the "
     "comparisons, ...); Problem translates them into a CNF; TruthTable and resolve complete the package."},
    {"kelvane.modelling.modelling", false, init_modelling_modelling,
     "Truth tables and resolution.\n\n"
     "TruthTable, the truth table of an expression, and resolve, the resolvent of two clauses of modelling "
     "literals."},
    {"kelvane.modelling.expressions", false, init_modelling_expressions,
     "The expression tree.\n\n"
     "Variables (Bool, Int), constants, logical, arithmetic and comparison nodes, their printing "
     "(Representor) and their distributive conversion into clauses (DistributiveCNF)."},
    {"kelvane.modelling.utils", false, init_modelling_utils,
     "A helper of the conversion into clauses.\n\n"
     "_as_complete_tree arranges operands as a balanced tree of two-operand nodes."},
    {"kelvane.modelling.calc", false, init_modelling_calc,
     "The text language of expressions.\n\n"
     "Its lexer (CalcLexer) and parser (CalcParser), and parse_boolean_environment, which turns text into an "
     "expression (ParsingException for text that does not parse)."},
    {"kelvane.modelling.problem", false, init_modelling_problem,
     "Problem, a named set of Boolean constraints.\n\n"
     "Its to_cnf_dimacs translates the constraints into a CNF."},
    {"kelvane.modelling.translators", false, init_modelling_translators,
     "The three passes that turn the constraints of a Problem into clauses.\n\n"
     "ImplicationTranslator, CNFPlusTranslator (with PBNorm, the normalisation of pseudo-Boolean "
     "constraints) and CNFPlusToCNFTranslator."},

    // kelvane.formulas
    {"kelvane.formulas", true, init_formulas,
     "The formula model.\n\n"
     "CNF, WCNF and QCNF with their exceptions, and VarManager. The subpackages loaders, preprocessors and "
     "visualization read formula files, simplify formulas and print clauses in colour."},
    {"kelvane.formulas.absformula", false, init_formulas_absformula,
     "AbsFormula, the base of every formula.\n\n"
     "Its variable manager, header comments, clause conversion, DIMACS writing and shuffling; with "
     "VarManager, CNFException and NewLineStreamer."},
    {"kelvane.formulas.cnf", false, init_formulas_cnf,
     "CNF, a formula in conjunctive normal form."},
    {"kelvane.formulas.wcnf", false, init_formulas_wcnf,
     "WCNF, a weighted formula of hard and soft clauses for MaxSAT.\n\n"
     "With WCNFException."},
    {"kelvane.formulas.qcnf", false, init_formulas_qcnf,
     "QCNF, a quantified formula: a CNF matrix under a prefix of quantifier levels.\n\n"
     "With QCNFException."},
    {"kelvane.formulas.loaders", true, init_formulas_loaders,
     "Formula files into formulas.\n\n"
     "load_cnf and load_wcnf read DIMACS CNF and WCNF files with the solver binder's native readers, "
     "load_qcnf reads QDIMACS files."},
    {"kelvane.formulas.loaders.wrapper", false, init_formulas_loaders_wrapper,
     "load_cnf and load_wcnf: DIMACS CNF and WCNF files read by the solver binder's native readers."},
    {"kelvane.formulas.loaders.loaders", false, init_formulas_loaders_loaders,
     "load_qcnf: QDIMACS files into QCNF formulas."},
    {"kelvane.formulas.preprocessors", true, init_formulas_preprocessors,
     "PreProcessor, a queue of preprocessing steps run on a formula."},
    {"kelvane.formulas.preprocessors.preprocessors", false, init_formulas_preprocessors_preprocessors,
     "Preprocessing of formulas.\n\n"
     "PreProcessor, a queue of preprocessing steps run on a formula, and propagate, which simplifies a CNF "
     "by unit propagation."},
    {"kelvane.formulas.visualization", true, init_formulas_visualization,
     "Coloured printing of clauses.\n\n"
     "print_clauses_color prints clauses with the literals of chosen sets of literals in bold, each set in "
     "its own text and background colours (through termcolor)."},
    {"kelvane.formulas.visualization.visualization", false, init_formulas_visualization_visualization,
     "Coloured printing of clauses.\n\n"
     "print_clauses_color prints clauses with the literals of chosen sets in colour; "
     "get_color_tuples_to_consider gives its default colour pairs."},

    // kelvane.encoders
    {"kelvane.encoders", true, init_empty_package,
     "Encodings of constraints into clauses.\n\n"
     "The cardinality and pseudo-Boolean encoders are in kelvane.encoders.pb."},
    {"kelvane.encoders.gadgets", true, init_empty_package,
     "An empty package: no gadget encodings are provided."},
    {"kelvane.encoders.pb", true, init_encoders_pb,
     "Cardinality and pseudo-Boolean constraints into clauses.\n\n"
     "Encoder (one-shot and incremental encodings, through PySAT and PBLib) and IncrementalEncoder (an at- "
     "most-k constraint whose bound can be tightened later)."},
    {"kelvane.encoders.pb.encoder", false, init_encoders_pb_encoder,
     "Encoder, the catalogue of encodings with the encoding calls.\n\n"
     "One-shot and incremental encodings; PBIncrementalContext is the context of an incremental pseudo- "
     "Boolean encoding."},
    {"kelvane.encoders.pb.incremental_encoder", false, init_encoders_pb_incremental_encoder,
     "Incremental encoders.\n\n"
     "IncrementalEncoder, an at-most-k constraint whose bound can be tightened later, and FullIncrEncoder, a "
     "constraint with both bounds whose clauses for every bound are encoded at once."},
    {"kelvane.pycard", false, init_pycard, nullptr},

    // kelvane.solvers
    {"kelvane.solvers", true, init_empty_package,
     "Solvers.\n\n"
     "The SAT solvers are in kelvane.solvers.sat."},
    {"kelvane.solvers.sat", true, init_solvers_sat,
     "Incremental SAT solvers.\n\n"
     "Glucose41 and Cadical from the native solver binder, and solvers_path, the solver search path written "
     "to KELVANE_SOLVERS. The readers of solver output are in kelvane.solvers.sat.utils."},
    {"kelvane.solvers.sat.pyisat", false, init_solvers_sat_pyisat,
     "PyiSAT, the documented interface of the solver classes.\n\n"
     "Clauses, assumptions, models, cores, budgets and options."},
    {"kelvane.solvers.sat.utils", true, init_solvers_sat_utils,
     "Readers of solver logs.\n\n"
     "load_sat_output and load_maxsat_output read the status, cost and model lines of a SAT or MaxSAT "
     "solver's output into a record whose verify_on checks the model against a formula; general_parser is "
     "the log reader they use."},
    {"kelvane.solvers.sat.utils.loaders", false, init_solvers_sat_utils_loaders,
     "Readers of solver logs and the check of their models.\n\n"
     "SatSolverOutput and MaxSatSolverOutput, their readers load_sat_output and load_maxsat_output, and "
     "_verify, which checks a model and a cost against a formula."},

    // kelvane.tuning
    {"kelvane.tuning", true, init_tuning,
     "Tunable parameters and configurable callables.\n\n"
     "The parameter types (Int, Real, Bool, Categorical, Dict, Choice, NamedChoice), the configurable "
     "callables (CfgCall, CfgCls, CfgObj) and the ac decorator, which makes a function's annotated "
     "parameters tunable."},
    {"kelvane.tuning.basis", false, init_tuning_basis, nullptr},
    {"kelvane.tuning.configurators", true, init_tuning_configurators,
     "Scenarios for outside algorithm configurators.\n\n"
     "SMACScenario (SMAC 1.4) and ZVTScenario."},
    {"kelvane.tuning.configurators.abstract_configurator", false, init_tuning_configurators_abstract_configurator,
     "AbstractConfigurator, the base of the configurator scenarios.\n\n"
     "Validation, parameter naming, scenario generation and applying a configuration."},
    {"kelvane.tuning.configurators.entrypoint", false, init_tuning_configurators_entrypoint,
     "The inner run of one evaluation of a configurator scenario.\n\n"
     "TuningEntrypoint and its command line."},
    {"kelvane.tuning.configurators.configurator_wrapper", false, init_tuning_configurators_configurator_wrapper,
     "One evaluation of a configurator scenario, as its wrapper.sh runs it.\n\n"
     "ConfiguratorWrapper makes the inner run under the scenario's limits, then prints the configurator's "
     "result line."},
    {"kelvane.tuning.configurators.smac", false, init_tuning_configurators_smac,
     "SMACScenario: the scenario directory of a SMAC 1.4 campaign."},
    {"kelvane.tuning.configurators.zvt", false, init_tuning_configurators_zvt,
     "ZVTScenario: the scenario directory of a ZVT campaign."},
    {"kelvane.tuning.configurators.utils", true, init_tuning_configurators_utils,
     "Readers of configurator output.\n\n"
     "SMACParser and ZVTParser, which save the best configurations found as scripts that rerun them."},
    {"kelvane.tuning.configurators.utils.generic", false, init_tuning_configurators_utils_generic,
     "save_configs_generic: saves configurations as JSON files, each with a script that reruns it."},
    {"kelvane.tuning.configurators.utils.smac", false, init_tuning_configurators_utils_smac,
     "SMACParser: reads the best configurations from SMAC 1.4 logs and saves them."},
    {"kelvane.tuning.configurators.utils.zvt", false, init_tuning_configurators_utils_zvt,
     "ZVTParser: reads the winning configuration from a ZVT log and saves it."},

    // kelvane.blackbox
    {"kelvane.blackbox", true, init_blackbox, nullptr},
    {"kelvane.blackbox.bb", false, init_blackbox_bb, nullptr},
    {"kelvane.blackbox.enforcer", false, init_blackbox_enforcer,
     "Limits of a run and the enforcers that apply them.\n\n"
     "ExecutionConstraints, with RunSolver (the runsolver program) and DockerEnforcer."},
    {"kelvane.blackbox.satex", false, init_blackbox_satex, nullptr},

    // kelvane.applications
    {"kelvane.applications", true, init_applications, nullptr},
    {"kelvane.applications.lsu", false, init_applications_lsu, nullptr},
    {"kelvane.applications.linear", false, init_applications_linear, nullptr},
};

}  // namespace

// Scans the table from the top and returns the first row whose whole name is equal. The pointer
// leads into module_table, so the caller must not free it. The root "kelvane" has no row and gives
// nullptr, because PYBIND11_MODULE creates that module.
const ModuleEntry *find_module(std::string_view name) {
    // Taken by reference: a copy of the entry would die with the loop and leave the returned
    // pointer dangling.
    for (const ModuleEntry &entry : module_table)
        if (name == entry.name) return &entry;
    // Null tells the caller that the name is not one of ours, which is an ordinary outcome and not
    // an error.
    return nullptr;
}

// Finds children by their names alone; is_package is not looked at. For "kelvane.solvers.sat" it
// returns the rows of pyisat and utils but not utils.loaders, which is one level further down.
// "kelvane" works too, although it has no row.
std::vector<const ModuleEntry *> submodules_of(std::string_view package) {
    std::vector<const ModuleEntry *> rows;
    for (const ModuleEntry &entry : module_table) {
        // A view of the literal, so the length and substring tests below copy nothing.
        std::string_view name = entry.name;
        // The length test asks for at least one character after the dot and keeps the index below
        // in range. The dot test stops "kelvane.run" from claiming "kelvane.running". For
        // "kelvane.formulas" (16 characters), "kelvane.formulas.cnf" has its dot at 16 and none
        // from 17 on, so it is kept; "kelvane.formulas.loaders.wrapper" has another at 24 and is
        // left out.
        if (name.size() > package.size() + 1 && name.substr(0, package.size()) == package &&
            name[package.size()] == '.' && name.find('.', package.size() + 1) == std::string_view::npos)
            rows.push_back(&entry);
    }
    // Empty for a plain module, for a package without children and for an unknown name alike;
    // callers that must tell these apart need find_module.
    return rows;
}

// Nothing to add: the rows using this body carry their text in the description, and their
// submodules have bodies of their own.
void init_empty_package(py::module_ &) {}

}  // namespace kelvane
