"""Start-up benchmark of the desktop program against a bare GTK + WebKitGTK window that serves
the demonstration page's files from disk: the same dashboard, drawn without a program behind
it, so the program's figure includes its service script's first answer. Prints figures; never
fails on them.

For each run, on a fresh virtual display without a window manager (windows map at 0,0):
  - painted: time from starting the process until the window area first shows what it finally
    shows (sampled from the X server about every 10 ms, compared after the fact);
  - memory: summed PSS of the process and its descendants (the web processes) once settled.
Runs alternate between the two programs; medians and their ratios are printed.
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import tempfile
import time

WIDTH, HEIGHT = 1440, 960
SETTLE_SECONDS = 6.0
BANDS, BAND_HEIGHT = 24, 2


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

    def sample(self) -> bytes:
        # Thin bands across the whole window area: cheap enough to sample every few milliseconds.
        frame = bytearray()
        for top in range(BAND_HEIGHT, HEIGHT, HEIGHT // BANDS):
            image = self.x11.XGetImage(self.display, self.root, 0, top, WIDTH, BAND_HEIGHT,
                                       0xFFFFFFFF, 2)
            size = image.contents.bytes_per_line * image.contents.height
            frame += ctypes.string_at(image.contents.data, size)
            self.x11.XFree(image.contents.data)
            self.x11.XFree(image)
        return bytes(frame)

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


def similar(a: bytes, b: bytes) -> bool:
    """Whether at least 95 % of the sampled rows are exactly as in the final frame."""
    row = WIDTH * 4
    rows = len(b) // row
    same = sum(1 for i in range(rows) if a[i * row:(i + 1) * row] == b[i * row:(i + 1) * row])
    return len(a) == len(b) and same >= 0.95 * rows


def one_run(argv: list, env: dict) -> tuple:
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as number:
        display = ":" + number.readline().strip()
    screen = Screen(display)
    run_env = dict(env, DISPLAY=display)
    samples = []
    try:
        started = time.monotonic()
        program = subprocess.Popen(argv, env=run_env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        while time.monotonic() - started < SETTLE_SECONDS:
            before = time.monotonic()
            frame = screen.sample()
            samples.append(((before + time.monotonic()) / 2 - started, frame))
            time.sleep(0.005)
        memory = pss_kib(descendants(program.pid))
        final = samples[-1][1]
        painted = next(t for t, frame in samples if similar(frame, final))
        program.terminate()
        program.wait(10)
    finally:
        screen.close()
        xvfb.terminate()
        xvfb.wait(10)
    return painted, memory


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="ardentis-bench-")
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1", HOME=home,
               XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache")
    env.pop("WAYLAND_DISPLAY", None)
    subjects = {"ardentis": [args.program], "bare window": [args.bare, args.dist]}
    results = {name: [] for name in subjects}
    try:
        for _ in range(args.runs):
            for name, argv in subjects.items():
                results[name].append(one_run(argv, env))
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print(f"start to page painted and summed PSS, median of {args.runs} runs")
    medians = {}
    for name, runs in results.items():
        painted = statistics.median(r[0] for r in runs)
        memory = statistics.median(r[1] for r in runs)
        medians[name] = (painted, memory)
        print(f"  {name:12} painted {painted * 1000:7.0f} ms   PSS {memory / 1024:7.1f} MiB   "
              f"(runs: {', '.join(f'{r[0] * 1000:.0f}' for r in runs)} ms)")
    ours, bare = medians["ardentis"], medians["bare window"]
    print(f"  ratio        time {ours[0] / bare[0]:.3f} x (target <= 1.1)   "
          f"memory {ours[1] / bare[1]:.3f} x (target <= 1.05)")
    print(f"  executable   {os.path.getsize(args.program)} bytes")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
