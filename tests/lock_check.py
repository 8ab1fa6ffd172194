"""Checks that a native call releases the interpreter lock."""

import threading
import time


def ticks_during(call):
    """Runs call() while another thread records timestamps; returns how many
    fall well inside the call."""
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.01)
    t0 = time.perf_counter()
    result = call()
    t1 = time.perf_counter()
    stop.set()
    t.join()
    return sum(t0 < x < t1 for x in ticks), t1 - t0, result
