"""Every URL shown anywhere goes through one redaction: a password is hidden whatever the URL's shape."""

from urllib.parse import quote

import pytest

from korva_core.networking import redis_util
from korva_core.utils.redaction import redacted_text, redacted_url


@pytest.mark.parametrize("url, shown", [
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
])
def test_redacted_url_hides_every_password(url, shown):
    assert redacted_url(url) == shown
    assert "s3" not in redacted_url(url)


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
def test_redacted_text_hides_the_url_and_its_secrets_wherever_a_text_quotes_them(text, url, shown):
    assert redacted_text(text, url) == shown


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
])
def test_a_password_is_hidden_where_it_shows_and_the_words_around_it_are_kept(password, text, shown):
    url = f"redis://:{quote(password, safe='')}@127.0.0.1:6379/0"
    assert redacted_text(text, url) == shown
    assert redacted_text(text, f"redis://127.0.0.1:6379/0?password={quote(password, safe='')}") == shown
