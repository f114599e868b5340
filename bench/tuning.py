"""Configurable functions: the cost of a call through the ac wrapper and of flattening.

The peer is a plain-Python wrapper doing the same injection the straightforward way
(functools.wraps, the injected values added to the keyword arguments, the positional
names read with inspect.signature at each call). Prints microseconds per call of each
and their ratio, for positional and keyword calls; then the time to decorate a function
over a wide Dict and to flatten its space; then nesting the flat values of one wide level
with config_str_to_dict against a plain-Python transcription of its one-by-one merging.

    python bench/tuning.py
"""

import functools
import inspect
import time

from kelvane.tuning import Dict, Int, Real, ac, basis, config_str_to_dict


def python_wrapper(fn, injectable):
    @functools.wraps(fn)
    def substitute(*args, **kwargs):
        for name, value in injectable.items():
            kwargs.setdefault(name, value)
        positional = [n for n, p in inspect.signature(fn).parameters.items()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL)]
        for name in positional[:len(args)]:
            kwargs.pop(name, None)
        return fn(*args, **kwargs)
    return substitute


def python_merge(a, b):
    merged = a.copy()
    for key, value in b.items():
        merged[key] = python_merge(merged[key], value) if key in merged else value
    return merged


def python_nest(config):
    nested = {}
    for reference, value in config.items():
        if ":SEP:" in reference:
            outer, inner = reference.split(":SEP:", 1)
            nested[outer] = python_merge(python_nest({inner: value}), nested.get(outer, {}))
        else:
            nested[reference] = value
    return nested


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def per_call(fn, args, kwargs, count):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(count):
            fn(*args, **kwargs)
        best = min(best, time.perf_counter() - start)
    return best / count * 1e6


def main():
    def target(data, seed, p: Int(-10, 10) = 0, q: Real(0, 1) = 0.5):
        return p

    configured = ac(target)
    peer = python_wrapper(target, {"p": 0, "q": 0.5})
    count = 20000
    for label, args, kwargs in (("positional", (1, 2), {}), ("keyword", (), {"data": 1, "seed": 2})):
        ours = per_call(configured, args, kwargs, count)
        theirs = per_call(peer, args, kwargs, count)
        print(f"call {label:<10} ac {ours:7.2f} us   python wrapper {theirs:7.2f} us   ratio {theirs / ours:5.1f}x")

    width = 2000
    members = {f"m{i}": Int(0, i + 1, default=0) for i in range(width)}
    start = time.perf_counter()

    def wide(d: Dict(members)):
        return d
    wrapper = ac(wide)
    decorated = time.perf_counter() - start
    start = time.perf_counter()
    flat = basis.config_flatten(wrapper)
    flattened = time.perf_counter() - start
    print(f"Dict of {width} members: decoration {decorated * 1e3:.1f} ms, config_flatten {flattened * 1e3:.1f} ms "
          f"({len(flat)} leaves)")

    for width in (1000, 4000, 8000):
        config = {f"d:SEP:m{i}": i for i in range(width)}
        ours = timed(config_str_to_dict, config)
        theirs = timed(python_nest, config)
        print(f"config_str_to_dict, one level of {width:>5}: {ours * 1e3:8.1f} ms   "
              f"python one-by-one {theirs * 1e3:9.1f} ms   ratio {theirs / ours:7.1f}x")


if __name__ == "__main__":
    main()
