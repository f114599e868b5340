"""An enforcer that is not runsolver: it wraps nothing and has no watcher file. Experiment
scripts that jobs load take it from a copy beside them."""
from kelvane.blackbox.enforcer import Enforcer


class PlainEnforcer(Enforcer):
    def assert_support(self, constraints):
        pass

    def format(self, args, constraints):
        return args

    def parse_exit(self, exit_code):
        return {}

    def get_watcher_file(self):
        return None

    def delete_watcher_file(self):
        pass
