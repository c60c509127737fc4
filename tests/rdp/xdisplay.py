"""A few Xlib calls through ctypes: paint a picture as an X server's desktop,
read back what a window shows, ask a window to close, and press keys as a
user would (XTEST, the extension xdotool uses).

Reading pixels in-process is what lets the Remote Desktop test and benchmark
poll the client's window every few milliseconds without spawning a screenshot
program each time. Only 24-bit TrueColor screens (Xvfb, Xvnc -depth 24) are
handled: pixels travel as 4 bytes each, B G R X, rows packed.
"""
import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
_ZPIXMAP = 2
_ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)
_RETAIN_PERMANENT = 1
_CLIENT_MESSAGE = 33


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p), ("sub_image", ctypes.c_void_p),
                ("add_pixel", ctypes.c_void_p)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))
_errors = []


@_ERROR_HANDLER
def _on_error(_display, event):
    # Xlib's default handler ends the process; a window that vanished between
    # two calls is an ordinary event here, reported to the caller instead.
    _errors.append(event.contents.error_code)
    return 0


def _sig(name, res, *args):
    f = getattr(_lib, name)
    f.restype, f.argtypes = res, list(args)
    return f


_p = ctypes.c_void_p
_int, _uint = ctypes.c_int, ctypes.c_uint
XOpenDisplay = _sig("XOpenDisplay", _p, ctypes.c_char_p)
XCloseDisplay = _sig("XCloseDisplay", _int, _p)
XDefaultScreen = _sig("XDefaultScreen", _int, _p)
XRootWindow = _sig("XRootWindow", Window, _p, _int)
XDefaultVisual = _sig("XDefaultVisual", _p, _p, _int)
XDefaultDepth = _sig("XDefaultDepth", _int, _p, _int)
XDisplayWidth = _sig("XDisplayWidth", _int, _p, _int)
XDisplayHeight = _sig("XDisplayHeight", _int, _p, _int)
XGetImage = _sig("XGetImage", ctypes.POINTER(XImage), _p, Window, _int, _int, _uint, _uint, ctypes.c_ulong, _int)
XCreateImage = _sig("XCreateImage", ctypes.POINTER(XImage), _p, _p, _uint, _int, _int, ctypes.c_char_p,
                    _uint, _uint, _int, _int)
XCreatePixmap = _sig("XCreatePixmap", ctypes.c_ulong, _p, Window, _uint, _uint, _uint)
XCreateGC = _sig("XCreateGC", _p, _p, ctypes.c_ulong, ctypes.c_ulong, _p)
XFreeGC = _sig("XFreeGC", _int, _p, _p)
XPutImage = _sig("XPutImage", _int, _p, ctypes.c_ulong, _p, ctypes.POINTER(XImage), _int, _int, _int, _int,
                 _uint, _uint)
XSetWindowBackgroundPixmap = _sig("XSetWindowBackgroundPixmap", _int, _p, Window, ctypes.c_ulong)
XClearWindow = _sig("XClearWindow", _int, _p, Window)
XSetCloseDownMode = _sig("XSetCloseDownMode", _int, _p, _int)
XQueryTree = _sig("XQueryTree", _int, _p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                  ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(_uint))
XGetGeometry = _sig("XGetGeometry", _int, _p, Window, ctypes.POINTER(Window), ctypes.POINTER(_int),
                    ctypes.POINTER(_int), ctypes.POINTER(_uint), ctypes.POINTER(_uint), ctypes.POINTER(_uint),
                    ctypes.POINTER(_uint))
XFetchName = _sig("XFetchName", _int, _p, Window, ctypes.POINTER(ctypes.c_char_p))
XFree = _sig("XFree", _int, _p)
XInternAtom = _sig("XInternAtom", Atom, _p, ctypes.c_char_p, _int)
XSendEvent = _sig("XSendEvent", _int, _p, Window, _int, ctypes.c_long, _p)
XSync = _sig("XSync", _int, _p, _int)
XSetErrorHandler = _sig("XSetErrorHandler", _p, _ERROR_HANDLER)
XSetErrorHandler(_on_error)
XStringToKeysym = _sig("XStringToKeysym", ctypes.c_ulong, ctypes.c_char_p)
XKeysymToKeycode = _sig("XKeysymToKeycode", ctypes.c_ubyte, _p, ctypes.c_ulong)
XFlush = _sig("XFlush", _int, _p)
XWarpPointer = _sig("XWarpPointer", _int, _p, Window, Window, _int, _int, _uint, _uint, _int, _int)

_xtst = None


def _xtest():
    global _xtst
    if _xtst is None:
        lib = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        lib.XTestFakeKeyEvent.restype = _int
        lib.XTestFakeKeyEvent.argtypes = [_p, _uint, _int, ctypes.c_ulong]
        _xtst = lib
    return _xtst


class XError(Exception):
    pass


class NoDisplay(XError):
    """The display does not accept connections (not yet, or not at all)."""


class Display:
    def __init__(self, name):
        self.dpy = XOpenDisplay(name.encode())
        if not self.dpy:
            raise NoDisplay(f"cannot open X display {name}")
        self.screen = XDefaultScreen(self.dpy)
        self.root = XRootWindow(self.dpy, self.screen)
        if XDefaultDepth(self.dpy, self.screen) != 24:
            raise XError(f"display {name} is not 24 bits deep")
        self.width = XDisplayWidth(self.dpy, self.screen)
        self.height = XDisplayHeight(self.dpy, self.screen)

    def close(self):
        if self.dpy:
            XCloseDisplay(self.dpy)
            self.dpy = None

    def _sync_errors(self):
        _errors.clear()
        XSync(self.dpy, 0)
        if _errors:
            raise XError(f"X error {_errors[0]}")

    def paint_desktop(self, pixels):
        """Makes `pixels` (width*height*4 bytes, B G R X) the desktop's
        background for as long as the X server runs, as xsetroot does."""
        assert len(pixels) == self.width * self.height * 4
        buf = ctypes.create_string_buffer(pixels, len(pixels))
        img = XCreateImage(self.dpy, XDefaultVisual(self.dpy, self.screen), 24, _ZPIXMAP, 0, buf,
                           self.width, self.height, 32, self.width * 4)
        pixmap = XCreatePixmap(self.dpy, self.root, self.width, self.height, 24)
        gc = XCreateGC(self.dpy, pixmap, 0, None)
        XPutImage(self.dpy, pixmap, gc, img, 0, 0, 0, 0, self.width, self.height)
        XFreeGC(self.dpy, gc)
        img.contents.data = None  # the buffer belongs to Python
        img.contents.destroy_image(ctypes.cast(img, ctypes.c_void_p))
        XSetWindowBackgroundPixmap(self.dpy, self.root, pixmap)
        XClearWindow(self.dpy, self.root)
        XSetCloseDownMode(self.dpy, _RETAIN_PERMANENT)
        self._sync_errors()

    def find_window(self, title_prefix):
        """(window, x, y, width, height) of the first top-level window whose
        title starts with title_prefix, or None."""
        r, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        n = _uint()
        if not XQueryTree(self.dpy, self.root, ctypes.byref(r), ctypes.byref(parent), ctypes.byref(children),
                          ctypes.byref(n)):
            return None
        try:
            for i in range(n.value):
                w = children[i]
                name = ctypes.c_char_p()
                if not XFetchName(self.dpy, w, ctypes.byref(name)) or not name.value:
                    continue
                title = name.value.decode(errors="replace")
                XFree(name)
                if not title.startswith(title_prefix):
                    continue
                x, y = _int(), _int()
                width, height, border, depth = _uint(), _uint(), _uint(), _uint()
                if XGetGeometry(self.dpy, w, ctypes.byref(r), ctypes.byref(x), ctypes.byref(y), ctypes.byref(width),
                                ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
                    return w, x.value, y.value, width.value, height.value
        finally:
            if children:
                XFree(children)
        return None

    def grab(self, window=None, width=None, height=None, x=0, y=0):
        """What `window` (default: the whole screen) shows from (x, y):
        width*height*4 bytes, B G R 0, or None when the window is gone or
        not viewable."""
        window = window or self.root
        width = width or self.width
        height = height or self.height
        _errors.clear()
        img = XGetImage(self.dpy, window, x, y, width, height, _ALL_PLANES, _ZPIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise XError(f"unexpected image format: {im.bits_per_pixel} bits per pixel")
            raw = ctypes.string_at(im.data, im.bytes_per_line * height)
            row = width * 4
            if im.bytes_per_line != row:
                raw = b"".join(raw[y * im.bytes_per_line:y * im.bytes_per_line + row] for y in range(height))
            out = bytearray(raw)
            out[3::4] = bytes(width * height)  # the pad byte is undefined
            return bytes(out)
        finally:
            img.contents.destroy_image(ctypes.cast(img, ctypes.c_void_p))

    def point_at(self, window, x, y):
        """Moves the pointer into `window`: with no window manager the
        keyboard's focus follows the pointer."""
        XWarpPointer(self.dpy, 0, window, 0, 0, 0, 0, x, y)
        self._sync_errors()

    def press(self, key):
        """Presses and releases one key by its keysym name ("a", "Return").
        Returns once the X server has the events."""
        code = XKeysymToKeycode(self.dpy, XStringToKeysym(key.encode()))
        if code == 0:
            raise XError(f"no key for {key!r} on this display")
        t = _xtest()
        t.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        t.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        XFlush(self.dpy)

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
        ev = XClientMessageEvent()
        ev.type = _CLIENT_MESSAGE
        ev.window = window
        ev.message_type = XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.l[0] = XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self._sync_errors()
