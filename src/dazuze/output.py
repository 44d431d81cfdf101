"""The one channel every printed line of dazuze goes through.

By default a line is printed to whatever ``sys.stdout`` is at the time, exactly as
``print`` would print it. A caller can silence the channel, send its lines to a
:mod:`logging` logger, or give any callable that takes one line of text::

    import dazuze.output
    dazuze.output.to_logging("dazuze")      # lines become INFO records of that logger
    with dazuze.output.quiet():             # nothing is printed inside the block
        dazuze.compress("in.nc", "out.zolv", rmse=0.5)
    dazuze.output.to_stdout()               # back to the default

The compressor's progress bars write to standard error through ``tqdm`` and are not lines of
this channel; ``quiet()`` and ``silence()`` leave them as they are.
"""
import contextlib
import logging
import threading

__all__ = ["say", "silence", "to_stdout", "to_logging", "to_callable", "quiet", "routed"]

_lock = threading.Lock()
_sink = None  # None: print to sys.stdout as print does; else a callable taking one line


def say(*args, sep=" ", end="\n", flush=False):
    """Print one line (the arguments joined as ``print`` joins them) through the channel."""
    sink = _sink
    if sink is None:
        print(*args, sep=sep, end=end, flush=flush)
        return
    text = sep.join(str(a) for a in args)
    if end != "\n":
        text += end
    sink(text)


def _set(sink):
    global _sink
    with _lock:
        previous, _sink = _sink, sink
    return previous


def silence():
    """Drop every line from now on."""
    _set(lambda text: None)


def to_stdout():
    """Print every line to ``sys.stdout`` (the default)."""
    _set(None)


def to_callable(fn):
    """Hand every line (a str, without its newline) to ``fn``."""
    if not callable(fn):
        raise TypeError(f"the output channel needs a callable, got {type(fn).__name__}")
    _set(fn)


def to_logging(logger="dazuze", level=logging.INFO):
    """Send every line to a :mod:`logging` logger (a name or a Logger) at ``level``."""
    log = logging.getLogger(logger) if isinstance(logger, str) else logger
    if not isinstance(level, int):
        raise TypeError(f"level must be a logging level number, got {type(level).__name__}")
    _set(lambda text: log.log(level, "%s", text))


@contextlib.contextmanager
def routed(fn):
    """Within the block, hand every line to ``fn``; the channel is put back afterwards."""
    if not callable(fn):
        raise TypeError(f"the output channel needs a callable, got {type(fn).__name__}")
    previous = _set(fn)
    try:
        yield
    finally:
        _set(previous)


@contextlib.contextmanager
def quiet():
    """Within the block, nothing is printed; the channel is put back afterwards."""
    with routed(lambda text: None):
        yield

