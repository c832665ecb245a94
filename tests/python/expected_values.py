"""Decoding of the tagged values in the corpus's expected-contents documents, and comparison of
values read by tamarack with them.

Plain JSON values stand for themselves; strings carry a tag for everything else:
``s:`` hex of UTF-8 text (lone surrogates in their three-byte form), ``f:`` repr of a float,
``b:`` hex of bytes, ``d:`` ISO datetime, ``n:`` Decimal, ``u:`` UUID, and for long values
``lt:CHARS:HASH`` / ``lb:BYTES:HASH`` with HASH the first 16 hex digits of the SHA-256 of the
value (text encoded as UTF-8).
"""

from __future__ import annotations

import datetime
import decimal
import hashlib
import uuid
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class LongValue:
    is_text: bool
    length: int  # characters for text, bytes for binary
    sha256_prefix: str


def decode(tagged: Any) -> Any:
    if not isinstance(tagged, str):
        return tagged
    tag, sep, body = tagged.partition(":")
    if not sep:
        return tagged
    match tag:
        case "s":
            return bytes.fromhex(body).decode("utf-8", "surrogatepass")
        case "f":
            return float(body)
        case "b":
            return bytes.fromhex(body)
        case "d":
            return datetime.datetime.fromisoformat(body)
        case "n":
            return decimal.Decimal(body)
        case "u":
            return uuid.UUID(body)
        case "lt" | "lb":
            length, _, digest = body.partition(":")
            return LongValue(tag == "lt", int(length), digest)
    return tagged


def long_value_digest(value: str | bytes) -> str:
    data = value.encode("utf-8", "surrogatepass") if isinstance(value, str) else value
    return hashlib.sha256(data).hexdigest()[:16]


def assert_value_matches(actual: Any, tagged: Any, where: str) -> None:
    expected = decode(tagged)
    if isinstance(expected, LongValue):
        assert type(actual).__name__ == "LazyLob", f"{where}: expected a long value, got {actual!r}"
        whole = actual.read()
        joined = b"".join(actual.read_chunks())
        if expected.is_text:
            assert isinstance(whole, str), where
            # Stored text is UTF-16LE, or one byte per character when the row says so.
            assert whole in (joined.decode("utf-16-le", "surrogatepass"), joined.decode("latin-1")), (
                f"{where}: chunks differ from read()"
            )
        else:
            assert isinstance(whole, bytes), where
            assert joined == whole, f"{where}: chunks differ from read()"
        assert len(whole) == expected.length, f"{where}: length {len(whole)} != {expected.length}"
        assert long_value_digest(whole) == expected.sha256_prefix, f"{where}: content differs"
        return
    assert type(actual) is type(expected), f"{where}: {actual!r} is not {expected!r}"
    if isinstance(expected, float) and expected != expected:
        assert actual != actual, where
        return
    if isinstance(expected, decimal.Decimal):
        # The exponent matters too: 1.50 and 1.5 are different stored values.
        assert actual.as_tuple() == expected.as_tuple(), f"{where}: {actual!r} != {expected!r}"
        return
    assert actual == expected, f"{where}: {actual!r} != {expected!r}"
