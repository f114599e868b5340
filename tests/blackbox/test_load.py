"""32 black boxes at once, 500 runs: no crossed report, no leaked process or
file descriptor. Threads go through the spawning step (run() installs signal
handlers and so belongs to the main thread); the main thread runs meanwhile."""

import concurrent.futures
import gc

from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox

from blackbox_helpers import child_pids, open_fds

RUNS = 500
WORKERS = 32
# Prints its id and exits with a status derived from it, so that every output and
# every report can be matched with its run.
PROGRAM = ["/bin/sh", "-c", 'echo "$0"; exit $(($0 % 97))', SystemBlackBox.Instance]


def spawned_run(index):
    enforced = index % 2 == 0
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=30) if enforced else None
    box = SystemBlackBox(PROGRAM, constraints=constraints)
    process, files = box._spawn_subprocess(str(index), constraints, seed=index)
    output, _ = process.communicate()
    status = process.returncode
    report = None
    if enforced:
        status, report = constraints.enforcer.parse_exit(status)
        constraints.enforcer.delete_watcher_file()
    return index, output, status, report


def test_concurrent_black_boxes_keep_their_own_outcome():
    gc.collect()
    fds_before = open_fds()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = [pool.submit(spawned_run, index) for index in range(RUNS - 50)]
        # Meanwhile, whole runs in the main thread, sharing nothing with the workers.
        constraints = ExecutionConstraints(RunSolver())
        box = SystemBlackBox(PROGRAM, constraints=constraints)
        for index in range(RUNS - 50, RUNS):
            box.run(str(index))
            assert (box.stdout, box.returncode) == (f"{index}\n", index % 97)
            assert box.completed_enforcer["solver_status"] == index % 97
        for future in futures:
            index, output, status, report = future.result()
            assert output == f"{index}\n"
            assert status == index % 97
            if report is not None:
                assert report["solver_status"] == index % 97
    gc.collect()
    assert child_pids() == []
    assert open_fds() == fds_before
