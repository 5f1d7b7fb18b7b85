"""Every URL shown anywhere goes through one redaction: a password is hidden whatever the URL's shape. The stream
core has its own copy in C++; one table of cases holds for both."""

import logging
from unittest import mock
from urllib.parse import quote

import pytest
import redis.exceptions

from korva_core.networking import redis_util, streamhub
from korva_core.utils.redaction import redacted_text, redacted_url


class _Node(streamhub.StreamHub):
    async def process_message(self, message):
        return None


class _Client:
    """A client whose PING is answered, or fails with the given text."""

    def __init__(self, error_text=None):
        self.error_text = error_text

    async def ping(self):
        if self.error_text is not None:
            raise redis.exceptions.ConnectionError(self.error_text)
        return True


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


async def _stream_core_url(url):
    """The URL as the stream core shows it: its line once it connected."""
    logger, handler = logging.getLogger(streamhub.__name__), _Lines()
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        with mock.patch.object(streamhub.redis_util, "async_client_from_url", lambda u: _Client()):
            await _Node(redis_url=url).connect()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    [line] = [text for text in handler.lines if text.startswith("Connected to Redis at ")]
    return line[len("Connected to Redis at "):]


async def _stream_core_text(text, url):
    """A client's error text as the stream core raises it."""
    with mock.patch.object(streamhub.redis_util, "async_client_from_url", lambda u: _Client(text)):
        with pytest.raises(redis.exceptions.ConnectionError) as failure:
            await _Node(redis_url=url).connect(max_retries=1)
    return str(failure.value)


async def _shown_url(implementation, url):
    return redacted_url(url) if implementation == "host" else await _stream_core_url(url)


async def _shown_text(implementation, text, url):
    return redacted_text(text, url) if implementation == "host" else await _stream_core_text(text, url)


BOTH = pytest.mark.parametrize("implementation", ["host", "stream core"])


URLS = [
    # Nothing secret: shown as given, whatever the shape.
    ("redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"),
    ("localhost:6379", "localhost:6379"),
    ("redis://cache:6379/0?db=2&client_name=x", "redis://cache:6379/0?db=2&client_name=x"),
    ("unix:///run/redis.sock", "unix:///run/redis.sock"),
    ("redis://u:@h", "redis://u:@h"),
    ("", ""),
    # A password in the user information, with or without a user or a scheme.
    ("redis://:s3cret@localhost:6379/0", "redis://:***@localhost:6379/0"),
    ("rediss://default:s3cret@cache.internal:6380/1", "rediss://default:***@cache.internal:6380/1"),
    ("default:s3cret@localhost:6379", "default:***@localhost:6379"),
    (":s3cret@localhost", ":***@localhost"),
    ("unix://:s3cret@/run/redis.sock", "unix://:***@/run/redis.sock"),
    # A lone name before @ may be the password: hidden too.
    ("redis://s3cret@localhost:6379", "redis://***@localhost:6379"),
    ("s3cret@localhost", "***@localhost"),
    # Passwords holding the URL's own delimiters, typed without encoding.
    ("redis://:s3/cr@t@host:6379/0", "redis://:***@host:6379/0"),
    ("redis://:s3cr?t#x@host", "redis://:***@host"),
    ("redis://:s3cr%40t@host", "redis://:***@host"),
    # In the query, under any spelling of the key, up to the next parameter.
    ("redis://h:6379/0?password=s3cret&db=1", "redis://h:6379/0?password=***&db=1"),
    ("redis://h:6379/0?db=1&PassWord=s3=cret", "redis://h:6379/0?db=1&PassWord=***"),
    ("redis://h?pass%77ord=s3cret", "redis://h?pass%77ord=***"),
    ("redis://h?password=s3cr#et", "redis://h?password=***"),
    ("redis://h?password=s3cr&et", "redis://h?password=***"),
    ("unix:///run/redis.sock?password=s3cret", "unix:///run/redis.sock?password=***"),
    # Read two ways: the secrets of both readings are hidden.
    ("redis://h/0?password=s3c@ret", "redis://***"),
    ("redis://:s3?password=cret@host", "redis://:***"),
    # Not printable text: nothing is parsed.
    ("redis://:s3cret@h\n", "***"),
    ("redis://:s3cret\x1b[2J@h", "***"),
    ("redis://:s3\ud800cret@h", "***"),
    (None, "***"),
    (b"redis://:s3cret@h", "***"),
]


@pytest.mark.parametrize("url, shown", URLS)
def test_redacted_url_hides_every_password(url, shown):
    assert redacted_url(url) == shown
    assert "s3" not in redacted_url(url)


# A node's URL is text: the table's other values are the host's alone.
@pytest.mark.parametrize("url, shown", [(url, shown) for url, shown in URLS if isinstance(url, str)])
async def test_the_stream_core_shows_every_url_of_the_table_as_the_host_does(url, shown):
    assert await _stream_core_url(url) == shown


def test_the_redis_client_module_shows_urls_through_the_same_redaction():
    assert redis_util.redacted_url is redacted_url


@pytest.mark.parametrize("text, url, shown", [
    ("cannot reach redis://:s3cret@h:1/0 now", "redis://:s3cret@h:1/0", "cannot reach redis://:***@h:1/0 now"),
    # The client quoted a piece of it, or its decoded form.
    ("invalid password 's3cret'", "redis://h?password=s3cret", "invalid password '***'"),
    ("user s3c@ret refused", "redis://:s3c%40ret@h", "user *** refused"),
    ("nothing secret here", "redis://h:1", "nothing secret here"),
    ("a text with s3cret\n", "redis://:s3cret@h\n", "a text with ***\n"),
])
@BOTH
async def test_redacted_text_hides_the_url_and_its_secrets_wherever_a_text_quotes_them(text, url, shown,
                                                                                        implementation):
    assert await _shown_text(implementation, text, url) == shown


WRONGPASS = "WRONGPASS invalid username-password pair or user is disabled."
LONG = "q7Vx2LmR9tKp4Wz8"
METACHARACTERS = "a.b*c+(d)[e]{2}|^$\\"


@pytest.mark.parametrize("password, text, shown", [
    # One letter: hidden where a client would quote it, never inside the words of the server's own text.
    ("p", WRONGPASS, WRONGPASS),
    ("p", "connecting to p:6379 with user 'p'", "connecting to ***:6379 with user '***'"),
    # A common word: where it stands as a word it cannot be told from the password, so it is hidden there.
    ("pass", WRONGPASS, WRONGPASS),
    ("password", WRONGPASS, "WRONGPASS invalid username-*** pair or user is disabled."),
    # Long enough to mean something: hidden wherever it is, glued to other letters too.
    (LONG, f"AUTH {LONG} failed; x{LONG}y", "AUTH *** failed; x***y"),
    # Characters that mean something to a pattern are taken as they are.
    (METACHARACTERS, f"refused '{METACHARACTERS}' (not 'aXb')", "refused '***' (not 'aXb')"),
    ("a.b", "ab aXb a.b a.bc", "ab aXb *** a.bc"),
    # A password that stands alone in an error text, as a server's words may quote it.
    ("hunter2", "AUTH failed for hunter2", "AUTH failed for ***"),
    ("hunter2", "password 'hunter2' refused; hunter22 is another", "password '***' refused; hunter22 is another"),
    ("s3cr&t", "refused s3cr&t (s3cr%26t)", "refused *** (***)"),
])
@BOTH
async def test_a_password_is_hidden_where_it_shows_and_the_words_around_it_are_kept(password, text, shown,
                                                                                    implementation):
    url = f"redis://:{quote(password, safe='')}@127.0.0.1:6379/0"
    assert await _shown_text(implementation, text, url) == shown
    query = f"redis://127.0.0.1:6379/0?password={quote(password, safe='')}"
    assert await _shown_text(implementation, text, query) == shown
