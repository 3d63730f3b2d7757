"""JSON text in and out without the `json` package.

Every command prints JSON and reads JSON back from the store, and importing `json` pulls
in `re`, which alone costs about as much as a third of the interpreter's own start. The
decoder is CPython's C scanner (what `json.loads` runs underneath); where it is missing,
`json` itself is used. The encoder writes what `json.dumps(value, ensure_ascii=False,
separators=(",", ":"))` writes, for the value kinds the records use.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Optional, Tuple

    # A JSON object as the records and the commands' answers carry it.
    Json = Dict[str, Any]

_ESCAPES = {i: "\\u%04x" % i for i in range(0x20)}
_ESCAPES.update({0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r"})
_ESCAPES[0x09] = "\\t"


def _quoted(text: str) -> str:
    return '"' + text.translate(_ESCAPES) + '"'


def dumps(value: Any) -> str:
    """Compact JSON with text left unescaped, as the desktop program reads it."""
    parts: list = []
    _write(value, parts.append)
    return "".join(parts)


def _write(value: Any, out: Callable[[str], object]) -> None:
    if isinstance(value, str):
        out(_quoted(value))
    elif value is None:
        out("null")
    elif value is True:
        out("true")
    elif value is False:
        out("false")
    elif isinstance(value, int):
        out(int.__repr__(value))
    elif isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError("JSON has no form for %r" % value)
        out(float.__repr__(value))
    elif isinstance(value, dict):
        out("{")
        first = True
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError("JSON object keys must be text, not %r" % (key,))
            if not first:
                out(",")
            first = False
            out(_quoted(key))
            out(":")
            _write(item, out)
        out("}")
    elif isinstance(value, (list, tuple)):
        out("[")
        for index, item in enumerate(value):
            if index:
                out(",")
            _write(item, out)
        out("]")
    else:
        raise TypeError("no JSON form for %s" % type(value).__name__)


def _reject_constant(name: str) -> Any:
    raise ValueError("not JSON: %s" % name)


def _unique_keys(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    value: Dict[str, Any] = {}
    for key, item in pairs:
        if key in value:
            raise ValueError("not JSON: repeated key %s" % _quoted(key))
        value[key] = item
    return value


class _ScannerContext:
    # The attributes CPython's scanner reads from a decoder; the values of `json.loads`
    # with its defaults, except that NaN and Infinity are refused.
    strict = True
    object_hook = None
    object_pairs_hook: Optional[Callable[[List[Tuple[str, Any]]], Any]] = None
    parse_float = float
    parse_int = int
    parse_constant = staticmethod(_reject_constant)


class _UniqueKeysContext(_ScannerContext):
    object_pairs_hook = staticmethod(_unique_keys)


_WHITESPACE = " \t\n\r"


def _make_loads(context: _ScannerContext) -> Callable[[str], Any]:
    try:
        from _json import make_scanner

        scan = make_scanner(context)
    except (ImportError, AttributeError, TypeError):
        import json

        return lambda text: json.loads(
            text,
            object_pairs_hook=context.object_pairs_hook,
            parse_constant=_reject_constant,
        )

    def loads(text: str) -> Any:
        start = len(text) - len(text.lstrip(_WHITESPACE))
        try:
            value, end = scan(text, start)
        except StopIteration as stop:
            raise ValueError("not JSON: nothing to read at %d" % stop.value) from None
        if text[end:].strip(_WHITESPACE):
            raise ValueError("not JSON: extra data at %d" % end)
        return value

    return loads


loads = _make_loads(_ScannerContext())
# For what a caller hands in (a command's arguments): a repeated key is refused, not settled
# by whichever copy comes last.
loads_unique = _make_loads(_UniqueKeysContext())
