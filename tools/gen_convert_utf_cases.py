#!/usr/bin/env python3
"""Writes tests/common/ConvertUTFCases.inc: the expected results of the UTF
conversion routines, taken from Python's codecs so that they do not come from
the code under test.

Python's codecs decide what is well-formed, where decoding stops and what each
character becomes. This script adds only the rules of the routines that
Python has no switch for:
- UTF-8 input stops at its first ill-formed sequence in both modes;
- a high surrogate that ends UTF-16 input leaves the source exhausted;
- strict mode stops on a lone surrogate or a value above U+10FFFF;
- lenient mode makes a value above U+10FFFF U+FFFD, passes a lone surrogate
  into UTF-32 and UTF-8 as it is (Python's "surrogatepass") and makes it
  U+FFFD in UTF-16;
- a target too small for the next whole character stops with targetExhausted.

Run it from the repository root after changing the cases and commit its output.
"""

import pathlib

OK, SOURCE_EXHAUSTED, TARGET_EXHAUSTED, SOURCE_ILLEGAL = 0, 1, 2, 3
STRICT, LENIENT = 0, 1
MAX_LEGAL = 0x10FFFF
REPLACEMENT = "\ufffd"


def is_surrogate(cp):
    return 0xD800 <= cp <= 0xDFFF


# Each reader gives the steps of a conversion, (source units, code point) per
# character, and how the source ends when nothing else stops it.

def read_utf8(units, flags):
    data = bytes(units)
    try:
        text, status = data.decode("utf-8"), OK
    except UnicodeDecodeError as error:
        text = data[: error.start].decode("utf-8")
        status = SOURCE_EXHAUSTED if error.reason == "unexpected end of data" else SOURCE_ILLEGAL
    return [(len(c.encode("utf-8")), ord(c)) for c in text], status


def read_utf16(units, flags):
    data = b"".join(u.to_bytes(2, "little") for u in units)
    if flags == STRICT:
        try:
            text, status = data.decode("utf-16-le"), OK
        except UnicodeDecodeError as error:
            text = data[: error.start].decode("utf-16-le")
            status = SOURCE_EXHAUSTED if error.reason == "unexpected end of data" else SOURCE_ILLEGAL
    else:
        text, status = data.decode("utf-16-le", "surrogatepass"), OK
        if text and 0xD800 <= ord(text[-1]) <= 0xDBFF:
            text, status = text[:-1], SOURCE_EXHAUSTED
    return [(2 if ord(c) > 0xFFFF else 1, ord(c)) for c in text], status


def read_utf32(units, flags):
    steps = []
    for cp in units:
        if flags == STRICT:
            try:
                chr(cp).encode("utf-8")
            except (ValueError, OverflowError, UnicodeEncodeError):
                return steps, SOURCE_ILLEGAL
        steps.append((1, cp))
    return steps, OK


def write_utf8(cp):
    if cp > MAX_LEGAL:
        return list(REPLACEMENT.encode("utf-8"))
    return list(chr(cp).encode("utf-8", "surrogatepass"))


def write_utf16(cp):
    text = REPLACEMENT if cp > MAX_LEGAL or is_surrogate(cp) else chr(cp)
    data = text.encode("utf-16-le")
    return [int.from_bytes(data[i : i + 2], "little") for i in range(0, len(data), 2)]


def write_utf32(cp):
    return [cp]


ROUTINES = {
    "k8to32": (read_utf8, write_utf32),
    "k8to16": (read_utf8, write_utf16),
    "k16to8": (read_utf16, write_utf8),
    "k16to32": (read_utf16, write_utf32),
    "k32to8": (read_utf32, write_utf8),
    "k32to16": (read_utf32, write_utf16),
}


def expect(routine, units, flags, target):
    read, write = ROUTINES[routine]
    steps, status = read(units, flags)
    consumed, output = 0, []
    for used, cp in steps:
        produced = write(cp)
        if target is not None and len(output) + len(produced) > target:
            return TARGET_EXHAUSTED, consumed, output
        consumed += used
        output += produced
    return status, consumed, output


def utf8(text):
    return list(text.encode("utf-8"))


MIXED = "a\u00e9\u20ac\U0001F600"

# (name, routines, source units, target size or None for room enough)
UTF8_CASES = [
    ("empty", [], None),
    ("ascii", utf8("abc"), None),
    ("two-byte", utf8("\u00e9"), None),
    ("mixed", utf8(MIXED), None),
    ("nul", [0x61, 0x00, 0x62], None),
    ("boundaries", utf8("\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"), None),
    ("lone continuation", [0x61, 0x80, 0x62], None),
    ("overlong two-byte", [0xC0, 0x80], None),
    ("overlong C1", [0xC1, 0xBF], None),
    ("overlong three-byte", [0xE0, 0x80, 0x80], None),
    ("overlong four-byte", [0xF0, 0x80, 0x80, 0x80], None),
    ("surrogate", [0x61, 0xED, 0xA0, 0x80], None),
    ("above U+10FFFF", [0xF4, 0x90, 0x80, 0x80], None),
    ("lead F5", [0xF5, 0x80, 0x80, 0x80], None),
    ("five-byte form", [0xF8, 0x88, 0x80, 0x80, 0x80], None),
    ("lead FF", [0x61, 0xFF], None),
    ("bad second byte", [0xC3, 0x28], None),
    ("bad third byte", [0xE2, 0x82, 0x28, 0x61], None),
    ("cut two-byte", [0x61, 0xC3], None),
    ("cut three-byte", [0xE2, 0x82], None),
    ("cut four-byte", [0x61, 0xF0, 0x9F, 0x98], None),
    ("cut overlong", [0xE0, 0x80], None),
    ("cut surrogate", [0xED, 0xA0], None),
    ("target of 0", utf8(MIXED), 0),
    ("target of 2", utf8(MIXED), 2),
    ("target of 4", utf8(MIXED), 4),
    ("target full before ill-formed", [0x61, 0x62, 0xFF], 2),
]

UTF32_CASES = [
    ("empty", [], None),
    ("mixed", [ord(c) for c in MIXED], None),
    ("nul", [0x61, 0x00, 0x62], None),
    ("largest", [0x10FFFF], None),
    ("lone high surrogate", [0x61, 0xD800, 0x62], None),
    ("lone low surrogate", [0xDFFF], None),
    ("above U+10FFFF", [0x61, 0x110000, 0x62], None),
    ("all bits", [0xFFFFFFFF], None),
    ("target of 0", [0x61], 0),
    ("target of 2", [0x61, 0x1F600], 2),
    ("target of 3", [0x61, 0x1F600], 3),
    ("target of 3, three characters", [0x61, 0xE9, 0x20AC], 3),
]

UTF16_CASES = [
    ("empty", [], None),
    ("mixed", [0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00], None),
    ("lone high surrogate", [0x61, 0xD800, 0x62], None),
    ("two high surrogates", [0xD800, 0xD800, 0xDC00], None),
    ("lone low surrogate", [0x61, 0xDC00, 0x62], None),
    ("reversed pair", [0xDE00, 0xD83D, 0x61], None),
    ("high surrogate at end", [0x61, 0xD83D], None),
    ("target of 0", [0x61], 0),
    ("target of 4", [0x61, 0xD83D, 0xDE00], 4),
]

GROUPS = [
    (["k8to32", "k8to16"], UTF8_CASES),
    (["k32to8", "k32to16"], UTF32_CASES),
    (["k16to8", "k16to32"], UTF16_CASES),
]


def hex_list(values):
    return "{" + ", ".join(f"0x{v:X}" for v in values) + "}"


def main():
    rows = []
    for routines, cases in GROUPS:
        for routine in routines:
            for name, units, target in cases:
                for flags in (STRICT, LENIENT):
                    result, consumed, output = expect(routine, units, flags, target)
                    size = -1 if target is None else target
                    mode = "strict" if flags == STRICT else "lenient"
                    rows.append(
                        f'    {{"{routine} {name} {mode}", Routine::{routine}, {flags}, {hex_list(units)}, '
                        f"{size}, {result}, {consumed}, {hex_list(output)}}},"
                    )
    out = pathlib.Path("tests/common/ConvertUTFCases.inc")
    out.write_text(
        "// Generated by tools/gen_convert_utf_cases.py from Python's codecs; do not edit.\n"
        "// {name, routine, flags, source units, target size (-1: room enough), result,\n"
        "//  source units consumed, target units produced}\n" + "\n".join(rows) + "\n"
    )


if __name__ == "__main__":
    main()
