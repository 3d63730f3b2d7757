"""A small W3C WebDriver client over plain HTTP, enough to drive the desktop program through
WebKitWebDriver."""

import json
import socket
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, port: int, binary: str, timeout: float = 60):
        self.base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 15
        while True:
            try:
                self._call("GET", "/status", None, base_only=True)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        options = {"binary": binary, "args": []}
        value = self._call(
            "POST",
            "/session",
            {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}},
            base_only=True,
            timeout=timeout,
        )
        self.id = value["sessionId"]

    def _call(self, method, path, body, base_only=False, timeout=60):
        url = self.base + (path if base_only else f"/session/{self.id}{path}")
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method)
        request.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.load(response)
        except urllib.error.HTTPError as error:
            payload = json.load(error)
            raise WebDriverError(json.dumps(payload.get("value", payload), ensure_ascii=False))
        return payload["value"]

    def execute(self, script: str, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def find_all(self, css: str) -> list:
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT] for item in found]

    def click(self, element: str):
        self._call("POST", f"/element/{element}/click", {})

    def text(self, element: str) -> str:
        # WebKitWebDriver's "displayed" check (which Get Element Text relies on) reports the
        # page's elements as hidden although they are painted; innerText is what the user sees.
        return self.execute("return arguments[0].innerText", {ELEMENT: element})

    def attribute(self, element: str, name: str):
        return self._call("GET", f"/element/{element}/attribute/{name}", None)

    def screenshot(self, path: str):
        """The page as the web view paints it; an X capture of the window can lag behind it."""
        import base64

        with open(path, "wb") as out:
            out.write(base64.b64decode(self._call("GET", "/screenshot", None)))

    def refresh(self):
        self._call("POST", "/refresh", {})

    def title(self) -> str:
        return self._call("GET", "/title", None)

    def close(self):
        try:
            self._call("DELETE", "", None, timeout=20)
        except (OSError, WebDriverError):
            pass
