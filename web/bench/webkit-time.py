#!/usr/bin/env python3
"""Loads a benchmark page in WebKitGTK, the window's web engine (the same WebKit2 4.1 the window
uses, through its GObject bindings), and prints what its `window.time(mb, piece)` answers for
each size, one JSON number a line. Run under a display (xvfb-run). Not a test:

    xvfb-run -a /usr/bin/python3 web/bench/webkit-time.py URL PIECE MB...
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, piece, sizes = sys.argv[1], int(sys.argv[2]), [int(a) for a in sys.argv[3:]]
window = Gtk.Window()
view = WebKit2.WebView()
window.add(view)
window.show_all()
figures = []
failed = []


def finish(error=None):
    if error:
        failed.append(error)
    Gtk.main_quit()


def ask(index):
    if index == len(sizes):
        return finish()
    script = f"window.time({sizes[index]}, {piece})"

    def answered(v, result):
        try:
            value = v.evaluate_javascript_finish(result)
            figures.append(value.to_double())
            ask(index + 1)
        except GLib.Error as e:
            finish(e.message)

    view.evaluate_javascript(script, -1, None, None, None, answered)


def wait_ready(tries=[0]):
    def answered(v, result):
        try:
            ready = v.evaluate_javascript_finish(result).to_boolean()
        except GLib.Error:
            ready = False
        if ready:
            ask(0)
        elif tries[0] > 200:
            finish("the page never became ready")
        else:
            tries[0] += 1
            GLib.timeout_add(50, wait_ready)

    view.evaluate_javascript("window.readyBench === true", -1, None, None, None, answered)
    return False


def loaded(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        GLib.idle_add(wait_ready)


view.connect("load-changed", loaded)
view.load_uri(url)
GLib.timeout_add_seconds(120, lambda: finish("timed out") or False)
Gtk.main()
if failed:
    sys.exit(failed[0])
for f in figures:
    print(json.dumps(f))
