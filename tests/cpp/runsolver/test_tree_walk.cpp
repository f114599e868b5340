// The process-tree walker: the process table, the route of a kernel without children files, finds
// the same tree as the children files, through children that fork and children in sessions of
// their own, zombies included.
#include "tree_walk.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A child that starts `grandchildren` children of its own (the last in a session of its own),
// then waits for the end of `hold` (the parent closes `hold_end`); the pids reach the parent
// through `report`.
pid_t start_branch(int grandchildren, int hold, int hold_end, int report) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(hold_end);
    for (int i = 0; i < grandchildren; ++i) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (i == grandchildren - 1) ::setsid();
            char byte;
            while (::read(hold, &byte, 1) < 0) {
            }
            ::_exit(0);
        }
        if (::write(report, &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(1);
    }
    char byte;
    while (::read(hold, &byte, 1) < 0) {
    }
    // Its children are its own to reap.
    while (::wait(nullptr) > 0) {
    }
    ::_exit(0);
}

std::vector<pid_t> walked(pid_t root, runsolver::ParentTable *table) {
    std::vector<pid_t> found(runsolver::ParentTable::kMaxProcesses);
    std::size_t count = 0;
    auto add = [&](pid_t pid) {
        if (std::find(found.begin(), found.begin() + count, pid) == found.begin() + count) found[count++] = pid;
    };
    runsolver::for_each_child(root, add, table);
    for (std::size_t i = 0; i < count; ++i) runsolver::for_each_child(found[i], add, table);
    found.resize(count);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(TreeWalk, TheProcessTableFindsTheTreeOfTheChildrenFiles) {
    ASSERT_TRUE(runsolver::children_files_kept());
    int hold[2], report[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> expected;
    for (int grandchildren : {0, 1, 3}) expected.push_back(start_branch(grandchildren, hold[0], hold[1], report[1]));
    // A zombie is a child all the same.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    expected.push_back(zombie);
    for (int i = 0; i < 4; ++i) {
        pid_t grandchild = 0;
        ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
        expected.push_back(grandchild);
    }
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    std::sort(expected.begin(), expected.end());

    auto table = std::make_unique<runsolver::ParentTable>();
    table->read();
    EXPECT_EQ(walked(::getpid(), nullptr), expected);
    std::vector<pid_t> below(runsolver::ParentTable::kMaxProcesses);
    below.resize(runsolver::walk_below(::getpid(), below.data(), below.size(), nullptr));
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, expected);
    // The table's route, as walk_below takes it without children files.
    std::vector<pid_t> from_table;
    table->for_each_child(::getpid(), [&](pid_t pid) { from_table.push_back(pid); });
    for (std::size_t i = 0; i < from_table.size(); ++i)
        table->for_each_child(from_table[i], [&](pid_t pid) { from_table.push_back(pid); });
    std::sort(from_table.begin(), from_table.end());
    EXPECT_EQ(from_table, expected);

    ::close(hold[1]);
    for (pid_t pid : expected) ::waitpid(pid, nullptr, 0);
    ::close(hold[0]);
    ::close(report[0]);
    ::close(report[1]);
}

}  // namespace
