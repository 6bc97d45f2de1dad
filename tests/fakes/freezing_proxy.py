"""A TCP proxy on loopback whose open links can be frozen (`FreezingProxy`).

    proxy = FreezingProxy(ws.port).start(); proxy.url; proxy.freeze()  # current links go silent
"""
import asyncio

from fakes.peer import HOST
from fakes.peer_loop import LoopPeer, PeerLoop


class FreezingProxy(LoopPeer):
    """A TCP proxy in front of a loopback port. `freeze()` makes every link open at that
    moment go silent in both directions (kept open, nothing forwarded, like a dead network
    path); links opened later are forwarded normally."""

    def __init__(self, target_port, scheme="ws"):
        self.target_port = target_port
        self.scheme = scheme
        self.port = None
        self._peer = PeerLoop.get()
        self._server = None
        self._links = []  # (frozen flag holder, writers)

    @property
    def url(self):
        return f"{self.scheme}://{HOST}:{self.port}"

    def freeze(self):
        async def freeze():
            for link in self._links:
                link["frozen"] = True
        self._peer.run(freeze())

    async def _serve(self):
        self._server = await asyncio.start_server(self._handle, HOST, 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close(self):
        self._server.close()
        for link in self._links:
            for writer in link["writers"]:
                writer.close()
        await self._server.wait_closed()
        self._server = None

    async def _handle(self, client_reader, client_writer):
        upstream = await self._open_upstream(client_writer)
        if upstream:
            await self._forward(client_reader, client_writer, *upstream)

    async def _open_upstream(self, client_writer):
        """(reader, writer) of a new link to the target port; None, the client's link
        closed, when nothing answers there."""
        try:
            return await asyncio.open_connection(HOST, self.target_port)
        except OSError:
            client_writer.close()
            return None

    async def _forward(self, client_reader, client_writer, upstream_reader, upstream_writer):
        """Copies both ways until either side ends (or the link is frozen)."""
        link = {"frozen": False, "writers": (client_writer, upstream_writer)}
        self._links.append(link)

        async def pipe(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if link["frozen"]:
                        return  # swallowed; the link stays open and silent
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            if not link["frozen"]:
                writer.close()

        await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))
