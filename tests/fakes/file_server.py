"""A loopback file server (`FileServer`) for downloads.

    files = FileServer().start()
    url = files.add("/a.bin", data, content_length=False, honour_range=False,
                    chunk_size=1000, chunk_delay=0.2, drop_after=4096, drops=1, status=200,
                    headers_delay=0.5, range_start=None)
    url = files.add("/old", b"", status=302, location="/a.bin")   # a redirect
    url = files.add_file("/big.bin", "/path/on/disk")   # served with sendfile()
    files.requests  -> [Request] (headers hold "Range" when one was sent)
    TlsFileServer(certificate_file, key_file)   # the same, over https
"""
import os
import ssl
import time

from fakes.http_peer import HttpPeer


class _Served:
    def __init__(self, data=None, path=None, content_length=True, honour_range=True, status=200,
                 headers_delay=0, chunk_size=64 * 1024, chunk_delay=0, drop_after=None, drops=1,
                 headers=None, range_start=None, location=None):
        self.data = data
        self.path = path
        self.content_length = content_length
        self.honour_range = honour_range
        self.status = status
        self.headers_delay = headers_delay
        self.chunk_size = chunk_size
        self.chunk_delay = chunk_delay
        self.drop_after = drop_after
        self.drops = drops
        self.headers = dict(headers or {})
        self.range_start = range_start
        self.location = location

    @property
    def size(self):
        return len(self.data) if self.path is None else os.path.getsize(self.path)


def _parse_range(header, size):
    """(first, last) of a "bytes=first-[last]" header, or "invalid" when it cannot be met."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return None
    if first >= size:
        return "invalid"
    return first, min(last, size - 1)


class FileServer(HttpPeer):
    """Serves files by path with Content-Length present or absent, `Range` honoured or
    ignored, error statuses, a pause before the headers, a throttled body (`chunk_size` bytes
    every `chunk_delay` seconds) and drops after `drop_after` body bytes (the first `drops`
    requests only); `range_start` makes it answer every Range from that offset instead;
    `location` goes with a redirecting `status` as its Location."""

    def __init__(self, port=0):
        super().__init__(port)
        self._files = {}

    def add(self, path, data, **options):
        self._files[path] = _Served(data=bytes(data), **options)
        return self.url + path

    def add_file(self, path, file_path, **options):
        self._files[path] = _Served(path=str(file_path), **options)
        return self.url + path

    def change(self, path, **options):
        for name, value in options.items():
            setattr(self._files[path], name, value)

    def handle(self, handler, request):
        served = self._files.get(request.path)
        if served is None:
            self._send_head(handler, 404, {"Content-Length": "9"})
            handler.wfile.write(b"not found")
            return
        if served.headers_delay:
            time.sleep(served.headers_delay)
        size = served.size
        if served.status != 200:
            page = b"<html><body>error</body></html>"
            headers = {"Content-Type": "text/html", "Content-Length": str(len(page))}
            if served.location is not None:
                headers["Location"] = served.location
            self._send_head(handler, served.status, headers)
            handler.wfile.write(page)
            return
        first, last, status = 0, size - 1, 200
        headers = dict(served.headers)
        wanted = _parse_range(request.headers.get("Range"), size) if served.honour_range else None
        if wanted == "invalid":
            self._send_head(handler, 416, {"Content-Range": f"bytes */{size}", "Content-Length": "0"})
            return
        if wanted and served.range_start is not None:
            wanted = (served.range_start, wanted[1])  # a server that miscounts
        if wanted:
            first, last = wanted
            status = 206
            headers["Content-Range"] = f"bytes {first}-{last}/{size}"
        count = last - first + 1
        if served.content_length:
            headers["Content-Length"] = str(count)
        headers.setdefault("Content-Type", "application/octet-stream")
        self._send_head(handler, status, headers)
        if request.method == "HEAD":
            return
        limit = count
        drop = served.drop_after is not None and served.drops > 0
        if drop:
            served.drops -= 1
            limit = min(count, served.drop_after)
        self._send_body(handler, served, first, limit)
        if drop:
            handler._drop()

    @staticmethod
    def _send_head(handler, status, headers):
        handler.send_response(status)
        handler.send_header("Connection", "close")
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.close_connection = True

    @staticmethod
    def _send_body(handler, served, offset, count):
        handler.wfile.flush()
        try:
            if served.path is not None and not served.chunk_delay:
                with open(served.path, "rb") as source:
                    handler.connection.sendfile(source, offset, count)
                return
            view = memoryview(served.data) if served.path is None else None
            sent = 0
            while sent < count:
                size = min(served.chunk_size, count - sent)
                if view is not None:
                    chunk = view[offset + sent: offset + sent + size]
                else:
                    with open(served.path, "rb") as source:
                        source.seek(offset + sent)
                        chunk = source.read(size)
                handler.wfile.write(chunk)
                handler.wfile.flush()
                sent += size
                if served.chunk_delay and sent < count:
                    time.sleep(served.chunk_delay)
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True


class TlsFileServer(FileServer):
    """The same server behind TLS, with the certificate and key files given (PEM)."""

    def __init__(self, certificate, key, port=0):
        super().__init__(port)
        self._context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self._context.load_cert_chain(certificate, key)

    @property
    def url(self):
        return super().url.replace("http://", "https://", 1)

    def _make_server(self):
        server = super()._make_server()
        server.socket = self._context.wrap_socket(server.socket, server_side=True)
        return server
