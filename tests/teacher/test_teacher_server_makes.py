"""The teacher a server holds is that of the latest make to begin: a make that began earlier and ends later (its
download held up), whether it fails, is given up or succeeds, leaves the later make's teacher in place."""

import asyncio
import http.server
import os
import threading

import pytest

from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.proto.vantorium.v1 import main_pb2 as proto
from korva_core.settings import settings

from teacher_support import PLUGINS

PILOT = os.path.join(PLUGINS, "pilot_teacher.py")
with open(PILOT, "rb") as source:
    LATE_SOURCE = source.read() + b"\n\nclass Late(PilotTeacher):\n    pass\n"


@pytest.fixture
def held_download(monkeypatch):
    """An http server whose plug-in's body waits for ``release``, then comes whole or (``cut``) is cut short."""
    release, cut = threading.Event(), threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(LATE_SOURCE)))
            self.end_headers()
            self.wfile.write(LATE_SOURCE[:10])
            self.wfile.flush()
            release.wait(30)
            if not cut.is_set():
                self.wfile.write(LATE_SOURCE[10:])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ("127.0.0.1",))
    yield f"http://127.0.0.1:{server.server_address[1]}/late.py#Late", release, cut
    release.set()
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("ending", ["fails", "is given up", "succeeds"])
async def test_an_earlier_make_that_ends_later_leaves_the_later_ones_teacher(held_download, ending):
    url, release, cut = held_download
    core = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await core.start()
    try:
        earlier = asyncio.ensure_future(core.make(proto.RemoteAgentMakeRequest(remote_url=url)))
        await asyncio.sleep(0.2)  # under way, its body held
        assert not earlier.done()
        await core.make(proto.RemoteAgentMakeRequest(remote_url="file://" + PILOT + "#PilotTeacher"))
        await core.reset(proto.RemoteAgentResetRequest())
        teacher = core.hostshim.impl_cls_instance
        assert type(teacher).__name__ == "PilotTeacher"
        if ending == "fails":
            cut.set()
        if ending == "is given up":
            earlier.cancel()
        release.set()
        outcome = (await asyncio.gather(earlier, return_exceptions=True))[0]
        assert (ending == "succeeds") is not isinstance(outcome, BaseException)
        assert core.hostshim.impl_cls_instance is teacher
        assert core.hostshim.remote_url.endswith("#PilotTeacher")
        await core.reset(proto.RemoteAgentResetRequest())
        assert type(core.hostshim.impl_cls_instance).__name__ == "PilotTeacher"
    finally:
        await core.stop(None)


async def test_an_earlier_make_that_ends_later_leaves_no_teacher_after_a_later_make_failed(held_download):
    url, release, _ = held_download
    core = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await core.start()
    try:
        earlier = asyncio.ensure_future(core.make(proto.RemoteAgentMakeRequest(remote_url=url)))
        await asyncio.sleep(0.2)
        with pytest.raises(Exception):
            await core.make(proto.RemoteAgentMakeRequest(remote_url="file://" + PILOT + "#NoSuchClass"))
        release.set()
        await earlier
        assert core.hostshim.impl_cls_instance is None
        with pytest.raises(Exception, match="latest make failed"):
            await core.reset(proto.RemoteAgentResetRequest())
    finally:
        await core.stop(None)
