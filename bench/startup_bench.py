"""Start-up benchmark of the desktop program against a bare GTK + WebKitGTK window that serves
the demonstration page's files from disk: the same dashboard, drawn without a program behind
it, so the program's figure includes its service script's first answer. Prints figures; never
fails on them.

    python3 bench/startup_bench.py --program ardentis --bare ardentis_bare_window --dist DIR
        [--runs 5] [--screenshots DIR] [--python /usr/bin/python3]

For each run, on a fresh virtual display without a window manager (windows map at 0,0), the
window area is sampled from the X server every few milliseconds and, after the run, compared
with the last sample, as a person would look at it:
  - window shown: the screen first differs from the empty one;
  - first content: the window first shows more than one plain colour;
  - dashboard in place: from here on, every sample matches the last one, leaving out a margin
    at the window's edges (the overlay scrollbar's indicator fades out at the right edge for
    seconds after the page is drawn) and allowing a few stray pixels;
  - memory: summed PSS of the process and its descendants (the web processes) once settled.
Runs alternate between the two programs; medians and their ratios are printed.

--screenshots DIR adds one run of each program that grabs the whole window every 100 ms and
writes each grab as a PNG named by its time and what the same comparison makes of it, so the
moment reported as "dashboard in place" can be checked by eye.
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time
import zlib

WIDTH, HEIGHT = 1440, 960
# A run samples for at least this long, then until the window has shown the same content for
# STABLE_SECONDS (a busy machine can take longer than this to draw the page), but never
# beyond MAX_SECONDS.
SETTLE_SECONDS = 6.0
STABLE_SECONDS = 3.0
MAX_SECONDS = 40.0
BANDS, BAND_HEIGHT = 24, 2
# Left out at each edge of the window when frames are compared: wider than the overlay
# scrollbar's indicator, narrower than anything of the dashboard's content.
MARGIN = 16
# Pixels that may still differ from the last frame when the dashboard counts as in place:
# a ten-thousandth of those compared (130 of a whole window), below a changed digit.
TOLERANCE = 0.0001
SCREENSHOT_INTERVAL = 0.1


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_char)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class Screen:
    def __init__(self, display: str):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open the virtual display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grab(self, top: int, height: int) -> bytes:
        """Rows of the window area as 32-bit pixels (blue, green, red, unused)."""
        image = self.x11.XGetImage(self.display, self.root, 0, top, WIDTH, height, 0xFFFFFFFF, 2)
        size = image.contents.bytes_per_line * image.contents.height
        rows = ctypes.string_at(image.contents.data, size)
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return rows

    def sample(self) -> bytes:
        # Thin bands across the whole window area: cheap enough to sample every few milliseconds.
        return b"".join(self.grab(top, BAND_HEIGHT) for top in BAND_TOPS)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def descendants(pid: int) -> list:
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        pending.extend(children.get(current, []))
    return found


def pss_kib(pids: list) -> int:
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# The sampled bands, each BAND_HEIGHT rows high, evenly spread over the window.
BAND_TOPS = range(BAND_HEIGHT, HEIGHT, HEIGHT // BANDS)


def differing(a: bytes, b: bytes, rows: int, limit: int) -> int:
    """How many pixels of two frames of `rows` full-width rows differ inside the margin,
    counted up to `limit` + 1 (enough to tell "too many")."""
    stride, skip = WIDTH * 4, MARGIN * 4
    count = 0
    for row in range(rows):
        start, end = row * stride + skip, (row + 1) * stride - skip
        if a[start:end] == b[start:end]:
            continue
        pixels_a = memoryview(a[start:end]).cast("I")
        pixels_b = memoryview(b[start:end]).cast("I")
        count += sum(1 for x, y in zip(pixels_a, pixels_b) if x != y)
        if count > limit:
            break
    return count


def compared_rows(tops, height: int) -> list:
    """The indices, among the grabbed rows, of those inside the top and bottom margins."""
    rows = []
    for index, top in enumerate(tops):
        rows.extend(index * height + line for line in range(height)
                    if MARGIN <= top + line < HEIGHT - MARGIN)
    return rows


def in_place(frame: bytes, final: bytes, rows: list) -> bool:
    """Whether a person would see the final frame: the same inside the margin, give or take a
    few pixels."""
    stride = WIDTH * 4
    limit = int(TOLERANCE * len(rows) * (WIDTH - 2 * MARGIN))
    inner_a = b"".join(frame[r * stride:(r + 1) * stride] for r in rows)
    inner_b = b"".join(final[r * stride:(r + 1) * stride] for r in rows)
    return differing(inner_a, inner_b, len(rows), limit) <= limit


def has_content(frame: bytes) -> bool:
    """Whether the window shows more than one colour besides black (where it is not drawn
    yet): a blank window, even half mapped, does not."""
    pixels = memoryview(frame).cast("I")
    if pixels.tobytes() == pixels[:1].tobytes() * len(pixels):
        return False
    return len({pixel & 0xFFFFFF for pixel in pixels} - {0}) > 1


def timeline(samples: list, rows: list) -> dict:
    """The key moments of one run's samples [(seconds, frame)], None where never reached."""
    empty, final = samples[0][1], samples[-1][1]
    shown = next((t for t, frame in samples if frame != empty), None)
    content = next((t for t, frame in samples if frame != empty and has_content(frame)), None)
    # The first sample from which every later one matches the last: looking back from the end.
    dashboard = None
    if not has_content(final):
        return {"shown": shown, "content": content, "dashboard": None}
    for t, frame in reversed(samples):
        if not in_place(frame, final, rows):
            break
        dashboard = t
    return {"shown": shown, "content": content, "dashboard": dashboard}


class Display:
    """A fresh virtual display, the subject started on it, and the screen grabbed from it."""

    def __init__(self, argv: list, env: dict):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as number:
            display = ":" + number.readline().strip()
        self.screen = Screen(display)
        self.argv, self.env = argv, dict(env, DISPLAY=display)
        self.program = None

    def start(self) -> float:
        started = time.monotonic()
        self.program = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        return started

    def close(self):
        if self.program is not None:
            self.program.terminate()
            self.program.wait(10)
        self.screen.close()
        self.xvfb.terminate()
        self.xvfb.wait(10)


def settled(samples: list, rows: list) -> bool:
    """Whether sampling can stop: the window has shown the same content for STABLE_SECONDS."""
    now, frame = samples[-1]
    if now >= MAX_SECONDS:
        return True
    if now < SETTLE_SECONDS or not has_content(frame):
        return False
    earlier = next(f for t, f in reversed(samples) if t <= now - STABLE_SECONDS)
    return in_place(earlier, frame, rows)


def record(display: Display, interval: float, keep=None) -> list:
    """Samples the bands of the window until it has settled: [(seconds, bands)]. With `keep`,
    grabs the whole window each time and hands it to keep(seconds, frame)."""
    stride = WIDTH * 4
    rows = compared_rows(BAND_TOPS, BAND_HEIGHT)
    samples = []
    checked = 0.0
    started = display.start()
    while True:
        before = time.monotonic()
        if keep is None:
            bands = display.screen.sample()
        else:
            frame = display.screen.grab(0, HEIGHT)
            bands = b"".join(frame[top * stride:(top + BAND_HEIGHT) * stride] for top in BAND_TOPS)
        at = (before + time.monotonic()) / 2 - started
        samples.append((at, bands))
        if keep is not None:
            keep(at, frame)
        if at - checked >= 0.25:
            checked = at
            if settled(samples, rows):
                return samples
        time.sleep(max(0.0, interval - (time.monotonic() - before)))


def one_run(argv: list, env: dict) -> tuple:
    display = Display(argv, env)
    try:
        samples = record(display, 0.005)
        memory = pss_kib(descendants(display.program.pid))
    finally:
        display.close()
    return timeline(samples, compared_rows(BAND_TOPS, BAND_HEIGHT)), memory


def write_png(path: str, frame: bytes):
    """The frame (32-bit blue, green, red, unused) as an 8-bit RGB PNG."""
    rgb = bytearray(len(frame) // 4 * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = frame[2::4], frame[1::4], frame[0::4]
    line = WIDTH * 3
    raw = b"".join(b"\0" + rgb[y * line:(y + 1) * line] for y in range(HEIGHT))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def screenshot_run(name: str, argv: list, env: dict, folder: str) -> list:
    """One run that grabs the whole window every SCREENSHOT_INTERVAL; writes them as PNGs
    named by time and verdict; returns [(seconds, verdict)]."""
    display = Display(argv, env)
    grabs = []
    with tempfile.TemporaryDirectory(prefix="ardentis-grabs-") as raw:

        def keep(at: float, frame: bytes):
            path = os.path.join(raw, f"{len(grabs):04d}")
            with open(path, "wb") as out:
                out.write(frame)
            grabs.append((at, path))

        try:
            record(display, SCREENSHOT_INTERVAL, keep)
        finally:
            display.close()
        frames = []
        for at, path in grabs:
            with open(path, "rb") as source:
                frames.append((at, source.read()))
            os.remove(path)
        moments = timeline(frames, compared_rows([0], HEIGHT))
        verdicts = []
        for at, frame in frames:
            verdict = "empty"
            for moment in ("shown", "content", "dashboard"):
                if moments[moment] is not None and at >= moments[moment]:
                    verdict = moment
            write_png(os.path.join(folder, f"{name}-{at * 1000:05.0f}ms-{verdict}.png"), frame)
            verdicts.append((at, verdict))
        return verdicts


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--screenshots", metavar="DIR",
                        help="also write one run of each program as PNGs every 100 ms")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter the program runs its service script with")
    args = parser.parse_args()
    results = measure(args.program, args.bare, args.dist, args.runs, args.screenshots,
                      args.python)
    report(results, args.runs)
    print(f"  executable   {os.path.getsize(args.program)} bytes")
    return 0


def measure(program: str, bare: str, dist: str, runs: int = 5, screenshots=None,
            python: str = "/usr/bin/python3") -> dict:
    """{subject: [(timeline, PSS KiB)]} for "ardentis" and "bare window", runs alternating;
    with `screenshots`, first one run of each written there as PNGs (and its verdicts
    printed)."""

    home = tempfile.mkdtemp(prefix="ardentis-bench-")
    # The program runs the first "python" on PATH: the one named here, not a version
    # manager's shim that would add its own start to every command.
    os.makedirs(f"{home}/bin")
    os.symlink(python, f"{home}/bin/python")
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1", HOME=home,
               XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache",
               PATH=f"{home}/bin" + os.pathsep + os.environ.get("PATH", ""))
    env.pop("WAYLAND_DISPLAY", None)
    subjects = {"ardentis": [program], "bare window": [bare, dist]}
    results = {name: [] for name in subjects}
    try:
        if screenshots:
            os.makedirs(screenshots, exist_ok=True)
            for name, argv in subjects.items():
                verdicts = screenshot_run(name.replace(" ", "-"), argv, env, screenshots)
                print(f"  {name}: " + ", ".join(f"{at * 1000:.0f} ms {verdict}"
                                               for at, verdict in verdicts))
            print(f"  screenshots in {screenshots}")
        for _ in range(runs):
            for name, argv in subjects.items():
                results[name].append(one_run(argv, env))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return results


MOMENTS = (("shown", "window shown"), ("content", "first content"),
           ("dashboard", "dashboard in place"))


def median_ms(runs: list, moment: str):
    """The median of a moment over the runs that reached it, in ms; None if none did."""
    times = [timeline[moment] for timeline, _ in runs if timeline[moment] is not None]
    return statistics.median(times) * 1000 if times else None


def summary(results: dict) -> dict:
    """Medians: {subject: {"shown", "content", "dashboard" (ms), "pss" (MiB)}}."""
    return {name: dict({moment: median_ms(runs, moment) for moment, _ in MOMENTS},
                       pss=statistics.median(memory for _, memory in runs) / 1024)
            for name, runs in results.items()}


def report(results: dict, runs: int):
    print(f"start-up timeline (ms from the process's start) and summed PSS, median of {runs} runs")
    figures = summary(results)
    for name, subject_runs in results.items():
        print(f"  {name}")
        for moment, label in MOMENTS:
            value = figures[name][moment]
            each = ", ".join("-" if t[moment] is None else f"{t[moment] * 1000:.0f}"
                             for t, _ in subject_runs)
            shown = "never" if value is None else f"{value:7.0f} ms"
            print(f"    {label:20} {shown}   (runs: {each})")
        print(f"    {'PSS':20} {figures[name]['pss']:7.1f} MiB")
    ours, bare = figures["ardentis"], figures["bare window"]
    if ours["dashboard"] and bare["dashboard"]:
        print(f"  ratio: dashboard in place {ours['dashboard'] / bare['dashboard']:.3f} x "
              f"(target <= 1.1), memory {ours['pss'] / bare['pss']:.3f} x (target <= 1.05)")


if __name__ == "__main__":
    raise SystemExit(main())
