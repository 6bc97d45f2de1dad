"""An HTTP proxy on loopback (`ForwardProxy`) that records what it is asked.

    proxy = ForwardProxy(files.port).start(); proxy.url; proxy.requests  # request lines
"""
import asyncio

from fakes.freezing_proxy import FreezingProxy


class ForwardProxy(FreezingProxy):
    """Forwards every request, whatever host it names, to the loopback port `target_port`: a
    plain request is passed on as it came (absolute address and all), a CONNECT is answered
    200 and its tunnel joined to that port. `requests` holds each request line as text
    ("GET http://host/path HTTP/1.1", "CONNECT host:443 HTTP/1.1")."""

    def __init__(self, target_port):
        super().__init__(target_port, scheme="http")
        self.requests = []

    async def _handle(self, client_reader, client_writer):
        try:
            head = await client_reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            client_writer.close()
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.requests.append(line)
        upstream = await self._open_upstream(client_writer)
        if not upstream:
            return
        if line.startswith("CONNECT "):
            client_writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            upstream[1].write(head)
        await self._forward(client_reader, client_writer, *upstream)
