"""Model lines with literals of any length: every literal is the int of its token, also
beyond the 64-bit range, and a zero of many digits still closes the model."""
import pytest

from kelvane.running.parsing import ModelTag

TOKENS = [
    "999999999999999999",            # 18 digits
    "-999999999999999999",
    "1000000000000000000",           # 19 digits
    "9223372036854775807",
    "9223372036854775808",           # 2**63
    "-9223372036854775809",
    "18446744073709551616",          # 2**64
    "99999999999999999999999999999999999999999",
    "-" + "7" * 300,
    "0000000000000000000000000042",  # leading zeros beyond 18 digits
    "+12345678901234567890",
]


@pytest.mark.parametrize("model_format", ["standard", "auto"])
@pytest.mark.parametrize("token", TOKENS)
def test_long_literals_read_as_int_does(model_format, token):
    tag = ModelTag(model_format, False, False)
    assert tag.match(f"v 3 {token} -5 0") == [3, int(token), -5]
    assert tag.model_carry is None


def test_a_long_zero_closes_the_model():
    tag = ModelTag("standard", False, False)
    assert tag.match("v 1 " + "9" * 25) == [1, int("9" * 25)]
    assert tag.model_carry is not None
    assert tag.match("v -2 " + "0" * 30 + " 7") == [1, int("9" * 25), -2]
    assert tag.model_carry is None
