"""URLs and texts shown to people without the secrets a URL carries.

Every URL that a log line, an error or a console line shows goes through ``redacted_url``. It reads the URL as
leniently as a user types it (with or without a scheme, a password holding ``@ / ? # &``) and hides more rather
than less: everything between the scheme and the last ``@`` is user information, whose part after the first
``:`` is a password (a lone name might be one too, so it is hidden whole), and a ``password=`` value of the query
runs up to the next parameter (``&name=``) or the end. A URL with a control character is shown as ``***``.
"""

from __future__ import annotations

import re
from urllib.parse import unquote

MASK = "***"

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_PARAMETER = re.compile(r"[?&;]([^?&;=#]*)=")
_NEXT_PARAMETER = re.compile(r"[&;][A-Za-z_][A-Za-z0-9_.-]*=")


def _secret_spans(url: str) -> list[tuple[int, int]]:
    """[start, end) of every secret in ``url``, left to right, merged where they touch.

    Where the URL reads two ways (an ``@`` or ``?`` inside a password) the secrets of both readings are taken.
    """
    spans: list[tuple[int, int]] = []
    scheme = _SCHEME.match(url)
    start = scheme.end() if scheme else 0
    at = url.rfind("@", start)
    if at >= 0:
        colon = url.find(":", start, at)
        spans.append((start if colon < 0 else colon + 1, at))
    position = url.find("?", start)
    while position >= 0:
        found = _PARAMETER.search(url, position)
        if found is None:
            break
        position = found.end()
        if unquote(found.group(1)).strip().lower() == "password":
            following = _NEXT_PARAMETER.search(url, position)
            end = following.start() if following else len(url)
            spans.append((position, end))
            position = end
    merged: list[tuple[int, int]] = []
    for begin, end in sorted(span for span in spans if span[0] < span[1]):
        if merged and begin <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((begin, end))
    return merged


def redacted_url(url: object) -> str:
    """``url`` with every password it may carry shown as ``***`` (see the module's docstring); ``***`` for
    anything that is not printable text."""
    if not isinstance(url, str) or not url.isprintable():
        return MASK
    shown = url
    for begin, end in reversed(_secret_spans(url)):
        shown = shown[:begin] + MASK + shown[end:]
    return shown


def reads_two_ways(url: str) -> bool:
    """True when a ``/``, ``?`` or ``#`` comes before the URL's last ``@``: a client then takes what this module
    hides as a password for the host, port or path, and its errors may quote a piece of it."""
    scheme = _SCHEME.match(url)
    start = scheme.end() if scheme else 0
    at = url.rfind("@", start)
    return at >= 0 and any(0 <= url.find(mark, start) < at for mark in "/?#")


# A secret this long found inside a longer word is no coincidence: it is hidden there too.
MEANINGFUL_LENGTH = 8
_WORD_CHARACTER = re.compile(r"\w")


def _where_shown(secret: str) -> re.Pattern[str]:
    """Where a text shows ``secret``: anywhere once it is long enough to mean something, else where it stands as a
    whole (an edge of it that is a letter, digit or ``_`` does not touch another one)."""
    if len(secret) >= MEANINGFUL_LENGTH:
        return re.compile(re.escape(secret))
    before = r"(?<!\w)" if _WORD_CHARACTER.match(secret[0]) else ""
    after = r"(?!\w)" if _WORD_CHARACTER.match(secret[-1]) else ""
    return re.compile(before + re.escape(secret) + after)


def redacted_text(text: str, url: object) -> str:
    """``text`` (an error's text, say) with ``url`` and each of its secrets, as given or percent-decoded, hidden:
    a client's error may quote the URL or a piece of it.

    A secret is hidden where it stands as a whole, for what a client quotes (a host, a port, a user, a password)
    stands between spaces, quotes or the URL's own delimiters; and anywhere once it has ``MEANINGFUL_LENGTH``
    characters. A short one inside a longer word is a coincidence that tells nothing, and masking it there mangled
    the text ("invalid username-***assword" for the password "p")."""
    if not isinstance(url, str) or not url:
        return text
    text = text.replace(url, redacted_url(url))
    secrets = [url[begin:end] for begin, end in _secret_spans(url)]
    for secret in sorted({s for secret in secrets for s in (secret, unquote(secret)) if s}, key=len, reverse=True):
        text = _where_shown(secret).sub(MASK, text)
    return text
