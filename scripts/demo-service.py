#!/usr/bin/env python3
"""Stand-in update service for scripts/demo, on 127.0.0.1 only.

demo-service.py PORTFILE FIRMWARE CAMERA_PRODUCT VERSION TOOL_VERSION

Answers the package query ("POST /firmware/dev_query/") by the posted product: the camera's product gets
FIRMWARE as VERSION, the tool's own product ("Quorix_dododu_pc") a small stand-in image as TOOL_VERSION.
Branch and platform echo the request. The files are served under /files/. The chosen port is written to
PORTFILE. Every request is logged on stderr. Files go out in 64 KiB pieces at about 2 MB/s, as from a
distant server, so that the download page has figures to show.
"""
import hashlib
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

portfile, firmware, camera_product, version, tool_version = sys.argv[1:6]
with open(firmware, "rb") as f:
    FIRMWARE = f.read()
TOOL = b"stand-in tool image " + tool_version.encode() + b"\n"
TOOL_PRODUCT = "Quorix_dododu_pc"
FILES = {}


def offer(request, data, ver, kind):
    product, branch, platform = (request.get(k, "") for k in ("product", "branch", "platform"))
    name = "%s_%s_%s_%s_release.%s" % (product, branch, platform, ver, kind)
    FILES[name] = data
    return {
        "product": product, "branch": branch, "platform": platform,
        "url": "http://127.0.0.1:%d/files/%s" % (SERVER.server_port, name),
        "pkgsize": len(data), "md5": hashlib.md5(data).hexdigest(), "version": ver, "status": "release",
        "release_notes_en": "Steadier gimbal start\nClearer picture in low light\nFaster gesture response",
        "release_notes_cn": "云台启动更平稳\n弱光画面更清晰\n手势响应更快",
        "release_notes_tc": "雲台啟動更平穩\n弱光畫面更清晰\n手勢回應更快",
        "release_notes_ja": "ジンバルの起動がより安定\n暗所での画質を改善\nジェスチャーの反応を高速化",
        "release_notes_de": "Ruhigerer Gimbal-Start\nKlareres Bild bei wenig Licht\nSchnellere Gestenerkennung",
    }


class Handler(BaseHTTPRequestHandler):
    def answer(self, status, body, kind="application/json", paced=False):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        piece = 64 * 1024 if paced else max(len(body), 1)
        for at in range(0, len(body), piece):
            self.wfile.write(body[at:at + piece])
            if paced:
                time.sleep(0.03)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if not self.path.startswith("/firmware/dev_query/"):
            return self.answer(404, b"{}")
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            return self.answer(400, b"{}")
        product = request.get("product", "")
        if product == camera_product:
            package = offer(request, FIRMWARE, version, "bin")
        elif product == TOOL_PRODUCT:
            package = offer(request, TOOL, tool_version, "dmg")
        else:
            return self.answer(200, json.dumps({"errorcode": 404, "reason": "no package"}).encode())
        self.answer(200, json.dumps({"errorcode": 200, "reason": "ok", "packages": [package]}).encode())

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        if not self.path.startswith("/files/") or name not in FILES:
            return self.answer(404, b"not found", "text/plain")
        self.answer(200, FILES[name], "application/octet-stream", paced=True)

    def log_message(self, fmt, *args):
        sys.stderr.write("demo service: " + (fmt % args) + "\n")


SERVER = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile, "w") as f:
    f.write(str(SERVER.server_port))
SERVER.serve_forever()
