#!/usr/bin/env python3
"""Watches the X display for the window of a program being started, without
touching the program: when its window becomes viewable, and when the middle of
the window first shows content and then settles.

Usage: window_watch.py  (DISPLAY from the environment)

Started just before the program. Every few milliseconds it looks for a new
client window in the window manager's _NET_CLIENT_LIST; once one is viewable,
it grabs a small patch from the middle of that window (XGetImage, which reads
the window's own contents under a compositing manager, whatever covers it) and
records a hash of it with the epoch time in milliseconds.

Lines on standard output:
  ready                             watching; start the program now
  mapped <epoch ms> <window id>     the window became viewable
  painted <epoch ms>                the patch first held more than one colour
  result <json>                     after "stop" arrives on standard input
The result holds mapped_ms, first_content_ms (= painted), settled_ms (the
first frame from which the patch stayed equal to its last state until stop),
the number of frames and the mean interval between them.
"""
import ctypes
import ctypes.util
import hashlib
import json
import select
import sys
import time

POLL_S = 0.008
PATCH_W, PATCH_H = 320, 120
IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFFFFFFFFFF


class XImage(ctypes.Structure):
    # Only the leading fields are read; the rest belongs to Xlib.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def load_xlib():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                       ctypes.POINTER(XWindowAttributes)]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return x


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def main():
    x = load_xlib()
    # A window can vanish or be unmapped between two requests: such errors
    # only mean "not this frame", never the end of the watcher.
    ignore_errors = ERROR_HANDLER(lambda _display, _event: 0)
    x.XSetErrorHandler(ignore_errors)
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("window_watch: cannot open the display")
    root = x.XDefaultRootWindow(display)
    client_list_atom = x.XInternAtom(display, b"_NET_CLIENT_LIST", False)

    def client_windows():
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = x.XGetWindowProperty(display, root, client_list_atom, 0, 1024, False, 0,
                                      ctypes.byref(actual_type), ctypes.byref(actual_format),
                                      ctypes.byref(count), ctypes.byref(after),
                                      ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        ids = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
        windows = [ids[i] for i in range(count.value)]
        x.XFree(data)
        return windows

    def attributes(window):
        attrs = XWindowAttributes()
        if not x.XGetWindowAttributes(display, window, ctypes.byref(attrs)):
            return None
        return attrs

    def grab_patch(window, attrs):
        w, h = min(PATCH_W, attrs.width), min(PATCH_H, attrs.height)
        left, top = (attrs.width - w) // 2, (attrs.height - h) // 2
        image = x.XGetImage(display, window, left, top, w, h, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        img = image.contents
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        bpp = img.bits_per_pixel // 8
        x.XDestroyImage(image)
        # The fourth byte of a pixel is alpha or unused: uniformity looks at
        # the colour bytes only.
        channels = [data[c::bpp] for c in range(min(bpp, 3))]
        uniform = all(ch.count(ch[:1]) == len(ch) for ch in channels)
        return hashlib.blake2b(data, digest_size=8).hexdigest(), uniform

    known = set(client_windows())
    print("ready", flush=True)
    window, mapped_ms, painted_ms = None, None, None
    frames = []  # (epoch ms, hash)
    stop = False
    while not stop:
        now = time.time() * 1000.0
        if window is None:
            for candidate in client_windows():
                if candidate in known:
                    continue
                attrs = attributes(candidate)
                if attrs and attrs.map_state == IS_VIEWABLE:
                    window, mapped_ms = candidate, now
                    print(f"mapped {mapped_ms:.1f} {hex(window)}", flush=True)
                    break
        if window is not None:
            attrs = attributes(window)
            grabbed = grab_patch(window, attrs) if attrs and attrs.map_state == IS_VIEWABLE else None
            if grabbed:
                digest, uniform = grabbed
                frames.append((now, digest))
                if painted_ms is None and not uniform:
                    painted_ms = now
                    print(f"painted {painted_ms:.1f}", flush=True)
        readable, _, _ = select.select([sys.stdin], [], [], POLL_S)
        if readable:
            line = sys.stdin.readline()
            stop = line == "" or line.strip() == "stop"

    settled_ms = None
    if frames:
        final = frames[-1][1]
        for t, digest in reversed(frames):
            if digest != final:
                break
            settled_ms = t
    intervals = [b[0] - a[0] for a, b in zip(frames, frames[1:])]
    result = {
        "window": hex(window) if window is not None else None,
        "mapped_ms": mapped_ms,
        "first_content_ms": painted_ms,
        "settled_ms": settled_ms,
        "frames": len(frames),
        "mean_frame_interval_ms": (sum(intervals) / len(intervals)) if intervals else None,
    }
    print("result " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
