"""Formula strings into terms.

formulaic splits the formula into its response and its terms (it knows the operators, "-1",
interactions and quoting); each term that is a call of s(), te() or offset() is then read here
from its Python syntax tree, since formulaic has no notion of penalised terms. Everything else
stays a parametric expression that formulaic expands into model-matrix columns when the model is
built.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass

from zelki.terms import Offset, Parametric, Term, TermList, s, te

_SMOOTH_CALLS = {"s": s, "te": te}
# Keywords whose values are column names (bare identifiers), not literals.
_COLUMN_KEYWORDS = ("by",)


@dataclass(frozen=True)
class ParsedFormula:
    """The response expression, the terms of the right-hand side, and whether "-1" or "0 +"
    removed the intercept."""

    response: str
    terms: TermList
    intercept: bool


def _variables_of(expression: str) -> tuple[str, ...]:
    """The data columns an expression reads: its names that are not called as functions."""
    tree = ast.parse(expression, mode="eval")
    called = {id(node.func) for node in ast.walk(tree) if isinstance(node, ast.Call)}
    names: list[str] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and id(node) not in called and node.id not in names:
            names.append(node.id)
    return tuple(names)


def _column_name(node: ast.expr, call: str) -> str:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    raise ValueError(f"{call}: arguments must be column names, got {ast.unparse(node)!r}")


def _smooth_from_call(node: ast.Call, text: str) -> Term:
    assert isinstance(node.func, ast.Name)
    maker = _SMOOTH_CALLS[node.func.id]
    columns = [_column_name(arg, text) for arg in node.args]
    options: dict[str, object] = {}
    for keyword in node.keywords:
        if keyword.arg is None:
            raise ValueError(f"{text}: ** arguments are not allowed in a formula")
        if keyword.arg in _COLUMN_KEYWORDS:
            options[keyword.arg] = _column_name(keyword.value, text)
            continue
        try:
            options[keyword.arg] = ast.literal_eval(keyword.value)
        except ValueError:
            raise ValueError(
                f"{text}: the value of {keyword.arg}= must be a literal, "
                f"got {ast.unparse(keyword.value)!r}"
            ) from None
    try:
        return maker(*columns, **options)  # type: ignore[operator]
    except TypeError as error:
        raise ValueError(f"{text}: {error}") from None


def _term_from_expression(text: str) -> Term:
    tree = ast.parse(text, mode="eval").body
    if isinstance(tree, ast.Call) and isinstance(tree.func, ast.Name):
        if tree.func.id in _SMOOTH_CALLS:
            return _smooth_from_call(tree, text)
        if tree.func.id == "offset":
            if len(tree.args) != 1 or tree.keywords:
                raise ValueError(f"{text}: offset() takes one expression")
            inner = ast.unparse(tree.args[0])
            return Offset(inner, _variables_of(inner))
    return Parametric(text, _variables_of(text))


def parse_formula(formula: str) -> ParsedFormula:
    """Parse "y ~ s(x0) + te(x1, x2, k=(5, 5)) + x3 + C(site) + offset(log(e))" into terms.

    Raises ValueError for a formula without a single response or with a malformed smooth.
    """
    from formulaic import Formula

    if not isinstance(formula, str):
        raise TypeError(f"formula must be a str, got {type(formula).__name__}")
    if "~" not in formula:
        raise ValueError(f"formula {formula!r} has no response: write it as 'y ~ terms'")
    try:
        parsed = Formula(formula)
    except Exception as error:  # formulaic raises its own syntax errors
        raise ValueError(f"cannot parse formula {formula!r}: {error}") from None
    lhs = [str(term) for term in parsed.lhs]
    if len(lhs) != 1:
        raise ValueError(f"formula {formula!r} must have exactly one response, got {lhs}")
    terms: list[Term] = []
    intercept = False
    for term in parsed.rhs:
        text = str(term)
        if text == "1":
            intercept = True
            continue
        if len(term.factors) == 1:
            terms.append(_term_from_expression(term.factors[0].expr))
        else:
            # An interaction such as x1:x2 is parametric; smooths cannot be crossed here.
            for factor in term.factors:
                head = ast.parse(factor.expr, mode="eval").body
                if isinstance(head, ast.Call) and getattr(head.func, "id", "") in _SMOOTH_CALLS:
                    raise ValueError(f"{text}: smooths cannot enter interactions; use te()")
            terms.append(Parametric(text, _variables_of(text.replace(":", "+"))))
    return ParsedFormula(lhs[0], TermList(terms), intercept)
