"""What the start-up benchmark counts as the dashboard being in place, on made-up frames."""

import array
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import startup_bench as bench  # noqa: E402
from startup_bench import HEIGHT, WIDTH  # noqa: E402

BACKGROUND, CARD, TEXT, STRIP = 0xF3F4F6, 0xFFFFFF, 0x1F2937, 0x888888
ROWS = bench.compared_rows([0], HEIGHT)


def frame(*boxes, fill=BACKGROUND):
    """A whole window of `fill` with boxes (left, top, width, height, colour) drawn on it."""
    pixels = [fill] * (WIDTH * HEIGHT)
    for left, top, width, height, colour in boxes:
        for y in range(top, top + height):
            pixels[y * WIDTH + left:y * WIDTH + left + width] = [colour] * width
    return array.array("I", pixels).tobytes()


DASHBOARD = [(0, 0, 280, HEIGHT, CARD), (320, 32, 200, 140, CARD), (340, 60, 120, 20, TEXT),
             (320, 200, 1060, 300, CARD), (340, 230, 400, 16, TEXT)]


class InPlaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.final = frame(*DASHBOARD)

    def test_what_a_person_would_call_the_same_dashboard(self):
        cases = [
            # The overlay scrollbar's indicator fading at the right edge.
            ("scrollbar_fading", frame(*DASHBOARD, (WIDTH - 6, 100, 4, 400, STRIP)), True),
            ("a_few_stray_pixels", frame(*DASHBOARD, (700, 600, 5, 2, TEXT)), True),
            ("a_card_missing", frame(*DASHBOARD[:-2]), False),
            ("a_line_of_text_missing", frame(*DASHBOARD[:-1]), False),
            ("the_loading_screen", frame((700, 460, 40, 40, TEXT)), False),
            ("blank", frame(), False),
            ("a_figure_changed", frame(*DASHBOARD, (360, 62, 12, 18, CARD)), False),
        ]
        for name, candidate, expected in cases:
            with self.subTest(name):
                self.assertEqual(bench.in_place(candidate, self.final, ROWS), expected)

    def test_content_is_more_than_one_colour_besides_black(self):
        half_mapped = frame((0, 0, WIDTH, HEIGHT // 2, 0), fill=BACKGROUND)
        for name, candidate, expected in (("blank", frame(), False),
                                          ("half_mapped", half_mapped, False),
                                          ("black", frame(fill=0), False),
                                          ("loading", frame((700, 460, 40, 40, TEXT)), True),
                                          ("dashboard", self.final, True)):
            with self.subTest(name):
                self.assertEqual(bench.has_content(candidate), expected)

    def test_the_timeline_names_the_moment_the_dashboard_appears(self):
        spinner = [frame((700, 460, 40, 40, TEXT)), frame((700, 460, 40, 20, TEXT))]
        fading = [frame(*DASHBOARD, (WIDTH - 6, 100, 4, 400, STRIP - step)) for step in (0, 64)]
        frames = [frame(fill=0x3C3C3C), frame(), spinner[0], spinner[1], spinner[0],
                  self.final, fading[0], fading[1], self.final]
        samples = [(index / 10, f) for index, f in enumerate(frames)]
        self.assertEqual(bench.timeline(samples, ROWS),
                         {"shown": 0.1, "content": 0.2, "dashboard": 0.5})
        # A window that never draws the page has no dashboard, however still it stays.
        blank = [(0.0, frame(fill=0x3C3C3C)), (0.1, frame()), (0.2, frame())]
        self.assertEqual(bench.timeline(blank, ROWS),
                         {"shown": 0.1, "content": None, "dashboard": None})


if __name__ == "__main__":
    unittest.main()
