// SatexBlackBox: one SAT solver image of the satex collection, chosen through satex's
// image repository and run in a docker container on a formula file or a CNF object,
// under the hard wall time and real memory of a DockerEnforcer's constraints.
#include "kelvane/blackbox/bb/bb.hpp"
#include "kelvane/blackbox/process.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/function.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;

namespace kelvane::blackbox {

namespace {

const char *const RUN_DOC =
    "Launches a docker container with the solver on the instance; this may first pull\n"
    "the docker image.\n"
    "\n"
    "instance: path of a DIMACS file, or a CNF object. A CNF object is written to a file\n"
    "in memory (/dev/shm) without going through the disk: it loads faster, at a higher\n"
    "memory cost.\n"
    "constraints: ExecutionConstraints with a DockerEnforcer; None uses the constraints\n"
    "of the constructor.\n"
    "stdout, stderr: where each stream goes; a string is the path of a file that\n"
    "receives the stream.";

const char *const CONSTRAINTS_TYPE_MESSAGE =
    "Expected constraints to be an instance of ExecutionConstraints (or None), but found ";

// Runs a cleanup while another exception is being handled and drops whatever the cleanup throws.
// Without this, a second error from closing a file or restoring a signal handler would replace the
// one that explains the failure. A cleanup of several steps stops at the first that throws.
template <typename F>
void quietly(F &&cleanup) {
    try {
        cleanup();
    } catch (...) {
    }
}

// A container name of its own for every run, so that two runs of one process never
// stop or read each other's container.
std::string container_name() {
    py::object token = py::module_::import("uuid").attr("uuid4")().attr("hex");
    // A uuid4 hex string has 32 digits, so the cut to 12 is always filled. Process 4242 gets a
    // name such as satex4242-0f3a9c51be72; the process number tells whose container it is, the
    // token tells the runs apart.
    return "satex" + std::to_string(static_cast<long>(::getpid())) + "-" + text_of(token).substr(0, 12);
}

}  // namespace

// A run passes through four layers: run clears the old parsed values and picks the constraints,
// _run_params checks the arguments and owns the files, _run_images turns path and memory limit
// into docker arguments, and _docker_runs starts the container. The result lands in completed,
// from which returncode, stdout and stderr read, and stdout feeds the parsing inherited from
// ParsingBlackBox.
py::object build_satex_blackbox(py::module_ &m, const BlackBoxClasses &classes) {
    auto self_class = std::make_shared<py::object>();
    py::module_ module = m;
    py::object redirection = classes.redirection;
    py::module_ typing = py::module_::import("typing");
    py::object str_type = builtin("str");
    py::object property = builtin("property");
    py::object static_method = builtin("staticmethod");

    ClassBuilder cls(m, "SatexBlackBox", py::make_tuple(classes.parsing));
    cls.attr("__doc__", py::str(
        "Black box of a SAT solver image of the satex collection, run in a docker\n"
        "container: SatexBlackBox(solver, constraints=None).\n"
        "\n"
        "solver names one image of the collection (ValueError when none or several\n"
        "match); constraints, when given, must use a DockerEnforcer (TypeError\n"
        "otherwise), which applies the hard wall time and the hard real memory.\n"
        "run(instance) runs the solver on a formula file or a CNF and stores the\n"
        "outcome; the result is read through returncode, stdout and the parsed values."));

    py::object init = cls.function(
        "__init__", nullptr,
        [self_class, module](py::object self, py::object solver, py::object constraints) {
            // The order matters: _check_solver reads repo, so the repository is built first, and
            // the constraints are checked before the images are counted. A wrong constraints
            // object therefore raises TypeError even when the solver name matches nothing.
            self.attr("solver") = solver;
            self.attr("repo") = module.attr("Repository")(module.attr("SatexArgsInfo")(solver, false));
            self.attr("constraints") = constraints;
            self.attr("_check_constraints")(constraints);
            // None is the mark for no finished run, which _check_completed tests.
            self.attr("completed") = py::none();
            self.attr("_check_solver")();
            kelvane::core::super_of(*self_class, self).attr("__init__")();
        },
        py::arg("self"), py::arg("solver"), py::arg("constraints") = py::none());
    annotate(init, {{"solver", str_type}, {"constraints", m.attr("ExecutionConstraints")}});
    cls.attr("__init__", init);

    py::object available = cls.function(
        "available_solvers", nullptr,
        [module](py::object pattern) {
            // Without a pattern, a different record is used that asks for all images instead of
            // matching a name. Either way the Repository does the selecting, and the keys of its
            // images are copied into a list the caller may change.
            py::object record = pattern.is_none()
                                    ? module.attr("SatexArgsInfoNoPattern")(py::arg("all") = true,
                                                                            py::arg("refresh_list") = false)
                                    : module.attr("SatexArgsInfo")(py::arg("pattern") = pattern,
                                                                   py::arg("refresh_list") = false);
            return py::list(module.attr("Repository")(record).attr("images").attr("keys")());
        },
        py::arg("pattern") = py::none());
    annotate(available, {{"pattern", typing.attr("Optional")[str_type]}}, typing.attr("List")[str_type]);
    cls.attr("available_solvers", static_method(available));

    py::object is_sat = cls.function(
        "is_sat", nullptr,
        [](py::object self) {
            // True only for the exact text "SATISFIABLE". Any other value, "UNSATISFIABLE"
            // included, gives False, so False alone does not prove that the formula has no
            // solution. Reading sat starts the parsing if needed and raises RuntimeError before
            // the first run.
            int result = PyObject_RichCompareBool(py::object(self.attr("sat")).ptr(), py::str("SATISFIABLE").ptr(), Py_EQ);
            if (result < 0) throw py::error_already_set();
            return result == 1;
        },
        py::arg("self"));
    annotate(is_sat, {}, builtin("bool"));
    cls.attr("is_sat", property(is_sat));
    // `sat` and `model` are tags of the parsing template: the base has no attribute of
    // that name, so the read fails and the parsed-attribute lookup answers instead.
    for (const char *name : {"sat", "model"}) {
        std::string attribute = name;
        py::object getter = cls.function(
            name, nullptr,
            [self_class, attribute](py::object self) -> py::object {
                return kelvane::core::super_of(*self_class, self).attr(attribute.c_str());
            },
            py::arg("self"));
        annotate(getter, {}, attribute == "sat" ? str_type : py::object(typing.attr("List")[builtin("int")]));
        cls.attr(name, property(getter));
    }
    for (const char *name : {"stdout", "stderr"}) {
        std::string field = name;
        cls.attr(name, property(cls.function(name, nullptr,
                                             [field](py::object self) -> py::object {
                                                 // Before a run this raises ValueError instead of
                                                 // returning an empty stream. Parsing reads stdout
                                                 // first of all, so this is the error that
                                                 // __getattr__ turns into "BlackBox has not been
                                                 // run.".
                                                 self.attr("_check_completed")();
                                                 return self.attr("completed").attr(field.c_str());
                                             },
                                             py::arg("self"))));
    }

    // These two types are read while the class is being built, as is CNF for the annotations of
    // run, so the module must define them before this function is called. Names read through
    // module inside the lambdas, such as Repository or Path, are looked up at each call and may be
    // defined later.
    py::object constraints_type = m.attr("ExecutionConstraints");
    py::object docker_enforcer = m.attr("DockerEnforcer");
    // Runs in the constructor and again for each run, because run accepts constraints of its own.
    // None passes and means no limits. The enforcer's assert_support comes last, once both types
    // are known to be right.
    cls.attr("_check_constraints",
             static_method(cls.function(
                 "_check_constraints", nullptr,
                 [constraints_type, docker_enforcer](py::object constraints) {
                     if (constraints.is_none()) return;
                     if (!is_instance(constraints, constraints_type))
                         raise(PyExc_TypeError, CONSTRAINTS_TYPE_MESSAGE + type_text(constraints));
                     py::object enforcer = constraints.attr("enforcer");
                     if (!is_instance(enforcer, docker_enforcer))
                         raise(PyExc_TypeError,
                               "Expected constraints.enforcer to be an instance of DockerEnforcer, but found " +
                                   type_text(enforcer));
                     enforcer.attr("assert_support")(constraints);
                 },
                 py::arg("constraints"))));

    // Besides parse_output, each attribute lookup that falls through to __getattr__ calls this,
    // including every read of sat or model after the output has been parsed. The tags of the
    // template decide which names count as parsed values.
    cls.def("get_parsing_info",
            [](py::object) {
                return py::module_::import("kelvane.running")
                    .attr("ParsingInfo")
                    .attr("from_template")(py::arg("output_format") = "sat", py::arg("model_format") = "auto");
            },
            py::arg("self"));
    cls.def("_check_solver",
            [](py::object self) {
                py::object images = self.attr("repo").attr("images");
                // Exactly one image must match. _docker_runs goes through all the images it is
                // given and keeps the result of the last, so with several it would be unclear
                // whose output completed holds.
                Py_ssize_t count = py::len(images);
                if (count > 1)
                    raise(PyExc_ValueError,
                          "More than one solver found: " + text_of(py::list(images.attr("keys")())));
                if (count < 1) raise(PyExc_ValueError, "No matching images!");
            },
            py::arg("self"));
    cls.def("_check_completed",
            [](py::object self) {
                if (py::object(self.attr("completed")).is_none())
                    raise(PyExc_ValueError, "Run Blackbox before checking for output");
            },
            py::arg("self"));
    cls.attr("returncode", property(cls.function("returncode", nullptr,
                                                 [](py::object self) -> py::object {
                                                     self.attr("_check_completed")();
                                                     return self.attr("completed").attr("returncode");
                                                 },
                                                 py::arg("self"))));

    cls.def("_build_args",
            [module](py::object, py::object timeout) -> py::object {
                // The test is for truth, so a limit of 0 is treated like None and gives the record
                // without a time limit. _docker_runs later tells the two kinds apart by whether
                // the record has a timeout attribute.
                if (truth(timeout)) return module.attr("SatexArgsRunTimeout")(false, false, timeout, false);
                return module.attr("SatexArgsRun")(false, false);
            },
            py::arg("self"), py::arg("timeout"));
    // Returns the keywords for subprocess.run together with the files opened for string
    // redirections. The files must stay open while the container runs, so closing them is left to
    // the caller, _run_params.
    cls.def("_build_communication",
            [redirection](py::object, py::object stdout, py::object stderr, py::object text) {
                py::dict keywords;
                py::list files;
                fill_redirection("stdout", stdout, text, keywords, files, redirection);
                fill_redirection("stderr", stderr, text, keywords, files, redirection);
                // The errors keyword is added only in text mode because subprocess switches the
                // streams to text whenever errors is given, whatever universal_newlines says. With
                // text false, adding it would turn the expected bytes into strings.
                keywords["universal_newlines"] = text;
                // Output that is not valid in the text encoding must not end the run.
                if (truth(text)) keywords["errors"] = py::str("replace");
                return py::make_tuple(keywords, files);
            },
            py::arg("self"), py::arg("stdout"), py::arg("stderr"), py::arg("text"));

    cls.def("_run_images",
            [module](py::object self, py::object instance, py::object args, py::object kwargs,
                     py::object memory_limit) {
                // Docker takes a relative source in -v for a volume name, so the path is made
                // absolute. Symbolic links are resolved as well, so the mounted directory is the
                // one that really holds the file. For /work/sat/f.cnf the mount is
                // /work/sat:/data:ro and the solver receives f.cnf.
                py::object path = module.attr("Path")(instance).attr("resolve")();
                py::object root = path.attr("parent");
                py::list docker_args;
                docker_args.append(py::str("-v"));
                // The solver only reads its instance: the directory is mounted read-only.
                docker_args.append(py::str(text_of(root.attr("as_posix")()) + ":/data:ro"));
                py::list image_args;
                image_args.append(path.attr("relative_to")(root).attr("as_posix")());
                // Docker counts --memory-swap as memory plus swap, so giving both options the same
                // value leaves the container no swap, and the limit is one on real memory. A limit
                // of 2048 becomes "-m 2048m --memory-swap 2048m". With None, neither option is
                // passed.
                if (!memory_limit.is_none()) {
                    std::string limit = text_of(memory_limit) + "m";
                    for (const char *item : {"-m", limit.c_str(), "--memory-swap", limit.c_str()})
                        docker_args.append(py::str(item));
                }
                py::object images = self.attr("repo").attr("images");
                py::object completed;
                try {
                    completed = self.attr("_docker_runs")(args, images, docker_args, image_args,
                                                          py::arg("run_args") = kwargs);
                } catch (py::error_already_set &error) {
                    // Only this error is translated; a TimeoutExpired from _docker_runs is a
                    // different class and passes unchanged. The solver's own status does not come
                    // this way, since _docker_runs does not ask for a status check: the usual 10
                    // for satisfiable and 20 for unsatisfiable simply end up in returncode.
                    if (!error.matches(module.attr("subprocess").attr("CalledProcessError"))) throw;
                    py::object cause = error.value();
                    py::object output = cause.attr("output");
                    // A failed pull captures nothing: its own text says what failed.
                    std::string text = PyBytes_Check(output.ptr())
                                           ? text_of(output.attr("decode")("utf-8", "replace"))
                                           : text_of(cause);
                    py::object value = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                        "Unexpected Called Process Error: " + text);
                    // Each setter takes over one reference while cause keeps its own, so the count
                    // is raised once per call. Without that, the exception would be released too
                    // often.
                    PyException_SetCause(value.ptr(), cause.inc_ref().ptr());
                    PyException_SetContext(value.ptr(), cause.inc_ref().ptr());
                    kelvane::core::raise_instance(value);
                }
                self.attr("completed") = completed;
            },
            py::arg("self"), py::arg("instance"), py::arg("args"), py::arg("kwargs"), py::arg("memory_limit"));

    // Builds the command as docker prefix, run options, image name, image arguments. The position
    // matters: docker reads what stands before the image name as its own options and hands what
    // follows to the container. The images run one after another in the foreground, and the last
    // result is returned.
    cls.def("_docker_runs",
            [module](py::object self, py::object args, py::object images, py::object docker_args,
                     py::object image_args, py::object run_args) -> py::object {
                py::object satex = module.attr("satex");
                py::object subprocess = module.attr("subprocess");
                py::object signal = module.attr("signal");
                py::list prefix = py::list(satex.attr("check_docker")());
                // One name serves all the images of this call. They do not run at the same time,
                // and --rm removes each container when it ends, which frees the name for the next
                // one.
                std::string name = container_name();
                py::list options;
                for (const char *item : {"run", "--name"}) options.append(py::str(item));
                options.append(py::str(name));
                options.append(py::str("--rm"));
                // The time limit travels into the container as an environment variable; this
                // method gives subprocess.run no timeout itself. Stopping on time is thus up to
                // what runs in the image, and an expired limit is recognised below by the exit
                // status.
                if (py::hasattr(args, "timeout")) {
                    options.append(py::str("-e"));
                    options.append(py::str("TIMEOUT=" + text_of(args.attr("timeout"))));
                }
                for (py::handle item : py::list(docker_args)) options.append(item);
                py::list image_argv = py::list(image_args);
                py::dict keywords = run_args.is_none() ? py::dict() : py::dict(run_args);
                // The module's stop flag makes an interrupt visible outside this call, while the
                // local flag decides what happens in the loop. The local one belongs to this call
                // alone, so another run that resets or sets the module's flag cannot mislead it.
                // It is shared by pointer because the handler keeps its own copy of its captures.
                module.attr("stop") = false;
                auto stopped = std::make_shared<bool>(false);
                py::object completed = py::none();
                for (py::handle image : py::list(images)) {
                    std::string full = text_of(satex.attr("DOCKER_NS")) + "/" + text_of(image);
                    // This may pull the image and take long. It runs before the SIGINT handler is
                    // installed, while there is no container to stop yet, so an interrupt during
                    // it is handled as usual.
                    satex.attr("prepare_image")(args, prefix, full);
                    py::list command;
                    for (py::handle item : prefix) command.append(item);
                    for (py::handle item : options) command.append(item);
                    command.append(py::str(full));
                    for (py::handle item : image_argv) command.append(item);
                    // Pretending prints the command and starts nothing. If every image is skipped
                    // this way, completed is still None at the end, and that is what the method
                    // returns.
                    if (truth(args.attr("pretend"))) {
                        builtin("print")(py::str(" ").attr("join")(command));
                        continue;
                    }
                    // Python's default SIGINT handler would raise KeyboardInterrupt in the middle
                    // of subprocess.run. This one stops the container by name instead and returns,
                    // so subprocess.run keeps waiting, sees the docker client end and delivers the
                    // output captured so far. The name that docker kill prints is discarded.
                    py::cpp_function killer_impl(
                        [module, prefix, name, stopped](py::object, py::object) {
                            module.attr("stop") = true;
                            *stopped = true;
                            py::list kill = py::list(prefix);
                            kill.append(py::str("kill"));
                            kill.append(py::str(name));
                            module.attr("subprocess").attr("run")(
                                kill, py::arg("stdout") = module.attr("subprocess").attr("DEVNULL"));
                        },
                        py::name("killer"), py::arg("s"), py::arg("f"));
                    const kelvane::core::Params killer_params{"s", "f"};
                    py::object killer = kelvane::core::make_function(
                        std::move(killer_impl), "SatexBlackBox._docker_runs.<locals>.killer", "kelvane.blackbox.bb",
                        &killer_params);
                    // The handler covers only the time the container runs and is taken back on
                    // both ways out. Left installed, it would go on trying to stop a container
                    // that is gone and would swallow later interrupts of the calling program.
                    SignalHandlers interrupt(signal, {SIGINT});
                    interrupt.install(killer);
                    try {
                        completed = subprocess.attr("run")(command, **keywords);
                    } catch (...) {
                        quietly([&] { interrupt.restore(); });
                        throw;
                    }
                    interrupt.restore();
                    // An interrupted run returns what it has, starts no further image and skips
                    // the timeout test, since its status comes from the kill rather than from the
                    // solver.
                    if (*stopped) return completed;
                    // A record without a time limit has no fail_if_timeout: a status of 124
                    // from the solver itself is then only a status.
                    int timed_out = PyObject_RichCompareBool(py::object(completed.attr("returncode")).ptr(),
                                                             py::int_(124).ptr(), Py_EQ);
                    if (timed_out < 0) throw py::error_already_set();
                    // Both conditions must hold: status 124, the one the timeout command uses, and
                    // a record that asks for failure. In all other cases the status stays in the
                    // result for the caller to judge. The exception names the image, not the full
                    // docker command.
                    if (timed_out == 1 && truth(py::getattr(args, "fail_if_timeout", py::bool_(false))))
                        kelvane::core::raise_instance(
                            subprocess.attr("TimeoutExpired")(py::str(full), args.attr("timeout")));
                }
                return completed;
            },
            py::arg("self"), py::arg("args"), py::arg("images"), py::arg("docker_args") = py::tuple(),
            py::arg("image_args") = py::tuple(), py::arg("run_args") = py::none());

    py::object run_params = cls.function(
        "_run_params", nullptr,
        [module](py::object self, py::object instance, py::object constraints, py::object stdout, py::object stderr,
                 py::object text) {
            // All argument checks come first, so a call with wrong arguments neither creates nor
            // empties a file. A string or a Path counts as a path without a test that the file
            // exists; apart from these only a CNF is accepted.
            self.attr("_check_constraints")(constraints);
            if (instance.is_none()) raise(PyExc_TypeError, "None is not a valid value for instance");
            // The instance is checked before any output file is opened.
            py::object path_type = module.attr("Path");
            bool is_path = PyUnicode_Check(instance.ptr()) || is_instance(instance, path_type);
            if (!is_path && !is_instance(instance, module.attr("CNF")))
                raise(PyExc_TypeError, "Unexpected instance " + type_text(instance) + ", expected CNF or path");
            py::tuple communication = py::reinterpret_borrow<py::tuple>(
                kelvane::core::unpack_exactly(self.attr("_build_communication")(stdout, stderr, text), 2));
            py::object keywords = communication[0];
            py::object files = communication[1];
            py::object formula_file = py::none();
            py::object formula_dir = py::none();
            // The captures are by reference, so the lambda sees what exists when it is called;
            // None marks a formula file or directory that was not created. The formula file is
            // closed before its directory is removed, which also deletes it, because a
            // NamedTemporaryFile goes away on close. The output files come last.
            auto release = [&] {
                if (!formula_file.is_none()) formula_file.attr("close")();
                if (!formula_dir.is_none()) module.attr("shutil").attr("rmtree")(formula_dir, py::arg("ignore_errors") = true);
                close_all(files);
            };
            try {
                py::object timeout = constraints.is_none() ? py::object(py::none()) : py::object(constraints.attr("h_wall_time"));
                py::object record = self.attr("_build_args")(timeout);
                py::object path;
                if (is_path) {
                    path = py::str(instance);
                } else {
                    // A private directory in memory: only it is mounted into the container.
                    py::object tempfile = module.attr("tempfile");
                    formula_dir = tempfile.attr("mkdtemp")(py::arg("prefix") = "kelvane_satex",
                                                           py::arg("dir") = "/dev/shm/");
                    formula_file = tempfile.attr("NamedTemporaryFile")(py::arg("mode") = "w+",
                                                                       py::arg("dir") = formula_dir,
                                                                       py::arg("prefix") = "kelvane_satex");
                    instance.attr("write_dimacs")(py::arg("stream") = formula_file);
                    // The container opens the file by name and sees only what has left Python's
                    // buffer, so without the flush the solver could read a cut-off formula. The
                    // file also has to stay open until the run is over, as closing it would delete
                    // it.
                    formula_file.attr("flush")();
                    path = formula_file.attr("name");
                }
                py::object memory = constraints.is_none() ? py::object(py::none()) : py::object(constraints.attr("h_real_memory"));
                self.attr("_run_images")(path, record, keywords, memory);
            } catch (...) {
                // A failed cleanup must not hide the error that ended the run, hence quietly here.
                quietly(release);
                throw;
            }
            // After a successful run the cleanup stands outside the try block. An error from it,
            // such as a failed close of an output file, then reaches the caller, and the catch
            // above does not run the cleanup a second time.
            release();
        },
        py::arg("self"), py::arg("instance"), py::arg("constraints"), py::arg("stdout") = redirection.attr("Default"),
        py::arg("stderr") = redirection.attr("Stdout"), py::arg("text") = true);
    annotate(run_params, {{"constraints", constraints_type}});
    cls.attr("_run_params", run_params);

    py::object run = cls.function(
        "run", nullptr,
        [self_class](py::object self, py::object instance, py::object constraints, py::object stdout,
                     py::object stderr) {
            // This must come before the new run: it clears the cached values, so that sat and
            // model are parsed again from the new output and not answered from the old one.
            kelvane::core::super_of(*self_class, self).attr("run")();
            // None means the constructor's constraints, not the absence of limits. A black box
            // built with constraints can therefore be given others for one run, but not be run
            // without any through this method.
            if (constraints.is_none()) constraints = self.attr("constraints");
            // The text argument is not passed, so its default of true applies and the output
            // arrives as strings. Nothing is returned; the outcome is read from the object
            // afterwards.
            self.attr("_run_params")(py::arg("constraints") = constraints, py::arg("instance") = instance,
                                     py::arg("stdout") = stdout, py::arg("stderr") = stderr);
        },
        py::arg("self"), py::arg("instance"), py::arg("constraints") = py::none(),
        py::arg("stdout") = redirection.attr("Default"), py::arg("stderr") = redirection.attr("Stdout"));
    run.attr("__doc__") = py::str(RUN_DOC);
    py::object stream_type = typing.attr("Union")[py::make_tuple(str_type, redirection)];
    annotate(run, {{"instance", typing.attr("Union")[py::make_tuple(str_type, m.attr("CNF"))]},
                   {"constraints", constraints_type},
                   {"stdout", stream_type},
                   {"stderr", stream_type}});
    cls.attr("run", run);

    py::object built = cls.build();
    *self_class = built;
    return built;
}

}  // namespace kelvane::blackbox
