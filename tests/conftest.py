"""The run's signal actions, whatever it inherited.

`nohup` and the background jobs of a script start the run with SIGINT, SIGQUIT and SIGHUP
ignored, and an ignored action survives exec: the children that the tests signal would then
ignore what the tests send them. A handled signal is reset to its default action at exec, so:
SIGINT gets the KeyboardInterrupt handler Python installs by default, and an ignored SIGQUIT or
SIGHUP a handler that does nothing, so that the run itself still outlives a hang-up as asked.
"""
import signal


def _ignore(signum, frame):
    pass


if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
for _signum in (signal.SIGQUIT, signal.SIGHUP):
    if signal.getsignal(_signum) == signal.SIG_IGN:
        signal.signal(_signum, _ignore)
