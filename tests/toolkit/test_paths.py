"""File system paths as the toolkit passes them to the file system: the bytes of the name, whatever they are (as
os.fsencode and os.fsdecode give them), and such bytes as text in an error or a log line."""

import os
import pathlib
import subprocess
import sys

import pytest

from korva_core import _toolkit_probe as probe

NAMES = [
    b"plain/out",
    "résumé".encode(),           # UTF-8, not ASCII
    b"out\xff",                  # no UTF-8 at all: Python shows the byte as the lone surrogate U+DCFF
    b"cut\xc3",                  # a sequence cut short
    b"a\xe2\x82b",               # a sequence cut short before an ASCII byte
    b"\xe0\x80\x80",             # overlong
    b"\xf4\x90\x80\x80",         # past U+10FFFF
    b"\xf0\x9f\x98\x80",         # four bytes, valid
]


@pytest.mark.parametrize("name", NAMES)
def test_a_path_is_the_file_systems_bytes_and_back(name):
    shown = os.fsdecode(name)
    assert probe.fs_path(shown) == name  # not the UTF-8 of a surrogate (b"out\xed\xb3\xbf" for b"out\xff")
    assert probe.fs_path(pathlib.Path(shown)) == name and probe.fs_path(name) == name
    assert probe.py_path(name) == shown


@pytest.mark.parametrize("name", NAMES)
def test_bytes_that_may_not_be_utf8_read_as_python_shows_them(name):
    assert probe.surrogate_escaped(name) == name.decode("utf-8", "surrogateescape")


def test_a_lone_surrogate_already_in_its_three_byte_form_stays_one():
    # As utf8() writes a str's lone surrogate; Python's own decoder would take it for three stray bytes.
    assert probe.surrogate_escaped(b"x\xed\xb3\xbfy") == "x\udcffy"


def test_under_the_c_locale_a_path_keeps_its_bytes():
    # Without UTF-8 mode the file system encoding is ASCII: "résumé" is shown with surrogates, and must still
    # name the same bytes.
    code = ("import os, sys; from korva_core import _toolkit_probe as p; "
            "name = 'r\\xc3\\xa9sum\\xc3\\xa9'.encode('latin-1'); "
            "assert sys.getfilesystemencoding() == 'ascii', sys.getfilesystemencoding(); "
            "assert p.fs_path(os.fsdecode(name)) == name; assert p.py_path(name) == os.fsdecode(name); print('ok')")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, LANG="C", LC_ALL="C", PYTHONUTF8="0"))
    assert result.stdout == "ok\n", result.stderr
