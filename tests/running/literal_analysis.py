"""The run-table analysis written as plain loops: a boolean mask per group and one
DataFrame.append per result row. The tests and the benchmark compare the library with it;
a NaN cost scores 0 here, as None does, and the shares of average_over_seeds are summed
exactly, as fractions. Its results have object columns where append
makes them; compare them with `as_inferred`."""
import warnings
from fractions import Fraction

import numpy as np
import pandas as pd


def _appending(result, row, label=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        if label is None:
            return result.append(pd.DataFrame([row]), ignore_index=True)
        return result.append(pd.DataFrame([row], index=[label]))


def as_inferred(frame):
    """The same table with each column's type inferred from its values."""
    return pd.DataFrame({label: frame[label].tolist() for label in frame.columns},
                        index=frame.index, columns=frame.columns) if len(frame) else frame


def average_over_seeds(df, column):
    result = pd.DataFrame(columns=[column])
    for s in df["solver"].unique():
        runs = df[df["solver"] == s]
        total = Fraction(0)
        for i in runs["instance"].unique():
            seeds = runs[runs["instance"] == i]
            total += Fraction(seeds[column].dropna().shape[0], seeds.shape[0])
        result = _appending(result, {column: float(total)}, s)
    return result


def num_solved(df):
    return average_over_seeds(df, "sat")


def par_score(df, objective, par, max_value):
    copy = df.copy()
    values = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for _, row in copy.iterrows():
            v = row[objective]
            if v is None or np.isnan(v) or v > max_value:
                v = par * max_value
            values.append(v)
    copy["par_" + str(objective)] = values
    return copy


def virtual_best_solver(df):
    if "cost" not in df.columns:
        raise KeyError('df does not have a "cost" column')
    runs = df.dropna(subset=["cost"])
    result = pd.DataFrame(columns=["cost", "time_cost", "solver"])
    for i in runs["instance"].unique():
        selected = runs[runs["instance"] == i].copy()
        selected["cost"] = selected["cost"].astype(int)
        best_cost, best_time, best_solver = float("inf"), float("inf"), None
        for c, t, s in zip(selected["cost"], selected["time_cost"], selected["solver"]):
            if c < best_cost or (c == best_cost and t < best_time):
                best_cost, best_time, best_solver = c, t, s
        result = _appending(result, {"cost": best_cost, "time_cost": best_time, "solver": best_solver}, i)
    return result


def get_scores(df):
    best = virtual_best_solver(df)
    result = pd.DataFrame(columns=["score", "solver", "instance"])
    for i in df["instance"].unique():
        on_instance = df[df["instance"] == i]
        for s in on_instance["solver"].unique():
            scores = []
            for c in on_instance[on_instance["solver"] == s]["cost"]:
                if c is None or (isinstance(c, float) and np.isnan(c)):
                    scores.append(0)
                elif c == 0:
                    scores.append(1)
                elif i not in best.index:
                    scores.append(1)
                else:
                    scores.append(best.loc[i, "cost"] / c)
            result = _appending(result, {"score": sum(scores) / len(scores), "solver": s, "instance": i})
    return result


def get_scores_solvers(df):
    scores = get_scores(df)
    result = pd.DataFrame(columns=["score"])
    for s in scores["solver"].unique():
        result = _appending(result, {"score": scores[scores["solver"] == s]["score"].astype(float).mean()}, s)
    return result
