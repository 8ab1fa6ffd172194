"""Counts the threads of this process while a call runs."""

import os
import threading
import time


def task_count():
    return len(os.listdir("/proc/self/task"))


def most_threads_during(call):
    """The largest thread count of this process while call() runs, above the
    count just before it (the polling thread included)."""
    stop = threading.Event()
    seen = []

    def poll():
        while not stop.is_set():
            seen.append(task_count())
            time.sleep(0.0005)

    poller = threading.Thread(target=poll)
    poller.start()
    time.sleep(0.01)
    before = task_count()
    try:
        result = call()
    finally:
        stop.set()
        poller.join()
    return max(seen) - before, result
