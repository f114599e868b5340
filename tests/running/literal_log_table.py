"""The experiment log table built the plain way: a glob per task and the table from
dicts of cells, reading each log with the library's general_parser. The tests compare
parse_scenario with it; `runner` is the loaded experiment."""
import os
import pathlib

import pandas as pd

from kelvane.internalutils.parsing import general_parser


def log_table(runner, parsing_info, trim_path="common", add_logs=False, simplify_index=False, time_scale="s"):
    output = pathlib.Path(runner.logs) / "output"
    all_logs, solvers, seeds = {}, set(), set()
    for i, task in enumerate(runner.tasks):
        for f in output.glob(f"*/*_*_{i}.o"):
            seed = f.stem.split("_")[-2]
            solvers.add(f.parent.name)
            seeds.add(seed)
            all_logs.setdefault(task, []).append((f, seed, f.parent.name))
    if not all_logs:
        raise ValueError("No logs found")
    order = [s for s in runner.solvers if s in solvers] + sorted(solvers - set(runner.solvers))
    if not isinstance(parsing_info, dict):
        parsing_info = {s: parsing_info for s in order}
    time_types = runner._get_time_types()
    one_seed = simplify_index and len(seeds) == 1
    columns = {}
    for solver, info in parsing_info.items():
        if one_seed:
            columns[(solver, "seed")] = None
        if simplify_index and len(solvers) == 1:
            columns[(solver, "solver")] = None
        if add_logs:
            columns[(solver, "logs_path")] = None
        for name, tag in info.tags.items():
            columns[(solver, name)] = None
            if not tag.save_history and tag.timestamp:
                for kind in time_types:
                    columns[(solver, kind + "_time_" + name)] = None
    common_path = os.path.commonprefix(runner.tasks)
    common_log_path = os.path.commonprefix([f for logs in all_logs.values() for f, _, _ in logs])
    data, index, unique_index = {}, [], set()
    for task, logs in all_logs.items():
        for f, seed, solver in logs:
            parsed = general_parser(f, parsing_info[solver], runner.timestamp, runner._get_time_types(), time_scale)
            if trim_path == "name":
                instance = pathlib.Path(task).name
            elif trim_path == "common" or trim_path == True:  # noqa: E712
                instance = os.path.relpath(task, common_path)
            else:
                instance = str(task)
            logs_path = str(f) if add_logs == "full" else os.path.relpath(str(f), common_log_path)
            row_key = instance if one_seed else (instance, seed)
            if row_key not in unique_index:
                index.append(row_key)
                unique_index.add(row_key)
            row = {}
            if one_seed:
                row["seed"] = seed
            if simplify_index and len(solvers) == 1:
                row["solver"] = solver
            if add_logs:
                row["logs_path"] = logs_path
            row.update(parsed)
            for key, value in row.items():
                data.setdefault((solver, key), {})[row_key] = value
    row_index = index if one_seed else pd.MultiIndex.from_tuples(index, names=["instance", "seed"])
    return pd.DataFrame(data, index=row_index, columns=pd.MultiIndex.from_tuples(list(columns)))
