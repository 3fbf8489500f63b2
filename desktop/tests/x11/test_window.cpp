// A window for the day log's X11 tests: `test_window TITLE [IMAGE.bgra WIDTH HEIGHT]` maps a 640×400
// window (or one of the image's size showing it) with that title and _NET_WM_PID, prints "ready" once
// it is mapped, and lives until it is killed. Copied under another name, it is that program to /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const std::string title = argv[1];
  int w = 640, h = 400;
  std::string pixels;
  if (argc >= 5) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    pixels = b.str();
    w = std::atoi(argv[3]);
    h = std::atoi(argv[4]);
    if (pixels.size() < static_cast<std::size_t>(w) * h * 4) return 4;
  }
  const int screen = DefaultScreen(d);
  Window win =
      XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XStoreName(d, win, title.c_str());
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, win, ExposureMask | StructureNotifyMask);
  XMapRaised(d, win);
  XImage* image = nullptr;
  if (!pixels.empty()) {
    image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, pixels.data(), w, h, 32, 0);
  }
  bool announced = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify && !announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    if (e.type == Expose && image) XPutImage(d, win, DefaultGC(d, screen), image, 0, 0, 0, 0, w, h);
  }
}
