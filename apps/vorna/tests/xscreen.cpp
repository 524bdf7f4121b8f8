/*
 * Captures the X screen into RGB images that can be cropped, searched for blocks of one colour or
 * saved as PNG, and queries and drives windows through one Xlib connection. Check ok() first,
 * because the other connection methods use the display without testing it. Waiting is done by
 * polling against a steady-clock deadline. A drag runs from enter through position to either leave
 * or drop, and the source and target windows stored in the connection carry it between calls. The
 * drag loops read the connection's shared event queue and discard events they don't handle.
 */
#include "xscreen.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <thread>

extern "C" int stbi_write_png(const char* filename, int w, int h, int comp, const void* data, int stride_in_bytes);

namespace vorna::windowtest {

// Rows are tightly packed, three bytes per pixel, so the stride is width * 3. The stb function
// returns 0 on failure.
bool Image::write_png(const std::string& path) const {
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

// The rectangle must lie wholly inside the image, since rows are copied without clamping. Source
// offsets use this image's width, destination offsets the new one.
Image Image::crop(int x0, int y0, int w, int h) const {
  Image out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    std::memcpy(&out.rgb[static_cast<size_t>(y) * w * 3], &rgb[(static_cast<size_t>(y0 + y) * width + x0) * 3],
                static_cast<size_t>(w) * 3);
  return out;
}

// Finds the blocks in one pass by treating each pixel as a possible bottom-right corner. Larger
// areas give several overlapping hits: a 3 × 2 area searched for 2 × 2 blocks ending at (1, 1) and
// (2, 1) yields (0, 0) and (1, 0).
std::vector<std::pair<int, int>> Image::solid_blocks(Px c, int w, int h) const {
  // run[x] = how many pixels of the colour end at (x, y) going up.
  std::vector<int> up(width, 0);
  std::vector<std::pair<int, int>> found;
  for (int y = 0; y < height; ++y) {
    int across = 0;
    for (int x = 0; x < width; ++x) {
      up[x] = at(x, y) == c ? up[x] + 1 : 0;
      // Counts neighbouring columns whose run is already tall enough. One short column resets it,
      // so a count of w proves the full w × h block.
      across = up[x] >= h ? across + 1 : 0;
      if (across >= w) found.emplace_back(x - w + 1, y - h + 1);
    }
  }
  return found;
}

XConnection::XConnection(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
XConnection::~XConnection() {
  if (d_) XCloseDisplay(d_);
}

std::optional<Image> XConnection::capture_root() {
  Window root = DefaultRootWindow(d_);
  XWindowAttributes attr;
  XGetWindowAttributes(d_, root, &attr);
  XImage* img = XGetImage(d_, root, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Image out;
  out.width = attr.width;
  out.height = attr.height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The fixed shifts below rely on red in bits 16–23, green in 8–15 and blue in 0–7: pixel
      // 0x112233 becomes 0x11, 0x22, 0x33.
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      o[0] = static_cast<uint8_t>((p & img->red_mask) >> 16);
      o[1] = static_cast<uint8_t>((p & img->green_mask) >> 8);
      o[2] = static_cast<uint8_t>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  return out;
}

// Looks only at direct children of the root and needs an exact name match on a viewable window.
// The deadline is tested after a pass, so even a zero bound gets one full search.
std::optional<Window> XConnection::find_window(const std::string& name, std::chrono::milliseconds bound,
                                               std::optional<Window> besides) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<Window> hit;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !hit; ++i) {
        if (besides && children[i] == *besides) continue;
        char* wname = nullptr;
        XWindowAttributes a;
        if (XFetchName(d_, children[i], &wname) && wname) {
          if (name == wname && XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable) hit = children[i];
          // Xlib allocated the name, so it is released for each child, whether or not it matched.
          XFree(wname);
        }
      }
      if (children) XFree(children);
    }
    if (hit || std::chrono::steady_clock::now() > until) return hit;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

XConnection::Geometry XConnection::geometry(Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(d_, w, &a);
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to root coordinates instead.
  XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::vector<unsigned long> XConnection::cardinals(Window w, const char* property) {
  Atom prop = XInternAtom(d_, property, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length limit counts 32-bit units, not bytes. A missing property reports success with
  // format 0, so the format test turns it into an empty list, just like a property of another
  // width.
  if (XGetWindowProperty(d_, w, prop, 0, 1 << 24, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs (sign-extended on 64-bit systems).
    auto* v = reinterpret_cast<unsigned long*>(data);
    // The mask undoes sign extension: 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF.
    for (unsigned long i = 0; i < n; ++i) out.push_back(v[i] & 0xFFFFFFFFul);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::pair<int, int>> XConnection::min_size_hint(Window w) {
  XSizeHints hints;
  long supplied = 0;
  // The flag matters because hints can exist without a minimum size, leaving those fields
  // meaningless.
  if (!XGetWMNormalHints(d_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair(hints.min_width, hints.min_height);
}

Window XConnection::focus_thief() {
  Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 1400, 900, 50, 50, 0, 0, 0xFFFFFF);
  XStoreName(d_, w, "focus-thief");
  XMapWindow(d_, w);
  XSync(d_, False);
  // Mapping is asynchronous when a window manager steps in, and the server answers XSetInputFocus
  // on a window that isn't viewable with a BadMatch error. Hence up to 200 polls, 5 ms apart.
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w, &a);
    if (a.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSetInputFocus(d_, w, RevertToParent, CurrentTime);
  XSync(d_, False);
  return w;
}

Window XConnection::input_focus() {
  Window w;
  int revert;
  XGetInputFocus(d_, &w, &revert);
  return w;
}

// Every message of the drag carries the source window in l[0], so both drag windows must be set
// before this is called.
void XConnection::xdnd_send(const char* type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d_;
  e.xclient.window = drag_target_;
  e.xclient.message_type = XInternAtom(d_, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(drag_source_);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d_, drag_target_, False, NoEventMask, &e);
  XFlush(d_);
}

bool XConnection::xdnd_enter(Window target, int x, int y, std::chrono::milliseconds bound) {
  auto atom = [&](const char* n) { return XInternAtom(d_, n, False); };
  // The target says which protocol version it speaks.
  std::vector<unsigned long> version = cardinals(target, "XdndAware");
  if (version.empty()) return false;
  // Speaks the lower of the target's version and 5; it travels in the top byte of l[1], so 5 is
  // sent as 0x05000000.
  const unsigned long v = std::min<unsigned long>(version[0], 5);
  // Ends a drag still open from an earlier call, so its source window isn't leaked when the fields
  // are overwritten.
  xdnd_end();
  drag_target_ = target;
  drag_source_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d_, drag_source_, PropertyChangeMask);
  XSetSelectionOwner(d_, atom("XdndSelection"), drag_source_, CurrentTime);
  xdnd_send("XdndEnter", static_cast<long>(v << 24), static_cast<long>(atom("text/uri-list")), 0, 0);
  // The root position is packed into one long: (100, 50) becomes 100 * 65536 + 50 = 6553650.
  xdnd_send("XdndPosition", 0, (x << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
  const Atom status = atom("XdndStatus");
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    // XNextEvent blocks on an empty queue, which would overrun the bound, so pending events are
    // checked first.
    if (!XPending(d_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent e;
    XNextEvent(d_, &e);
    // Bit 0 of l[1] is the target's acceptance. After a refusal or timeout the source window stays
    // until xdnd_leave or the next drag.
    if (e.type == ClientMessage && e.xclient.message_type == status) return (e.xclient.data.l[1] & 1) != 0;
  }
  return false;
}

void XConnection::xdnd_leave() {
  if (!drag_source_) return;
  xdnd_send("XdndLeave", 0, 0, 0, 0);
  xdnd_end();
}

// Does nothing without a source window, so repeated calls are harmless. Destroying the window also
// gives up its selection ownership.
void XConnection::xdnd_end() {
  if (!drag_source_) return;
  XDestroyWindow(d_, drag_source_);
  XFlush(d_);
  drag_source_ = drag_target_ = 0;
}

// The bound applies separately to the answer and to the drop, so a call can take about twice as
// long.
bool XConnection::xdnd_drop(Window target, int x, int y, const std::string& uri_list, std::chrono::milliseconds bound) {
  if (!xdnd_enter(target, x, y, bound)) {
    xdnd_leave();
    return false;
  }
  const Atom finished = XInternAtom(d_, "XdndFinished", False), uri = XInternAtom(d_, "text/uri-list", False);
  xdnd_send("XdndDrop", 0, CurrentTime, 0, 0);
  const auto until = std::chrono::steady_clock::now() + bound;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (!XPending(d_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent e;
    XNextEvent(d_, &e);
    // The target fetches the data through the selection after the drop, so requests must be served
    // while waiting for its finish message.
    if (e.type == SelectionRequest) {
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d_;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it stays so for targets other
      // than the URI list.
      reply.xselection.property = None;
      if (r.target == uri) {
        // The data must be on the requestor's window before the notification goes out, since that
        // event tells it to read the property.
        XChangeProperty(d_, r.requestor, r.property, uri, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      done = true;
    }
  }
  xdnd_end();
  return done;
}

}  // namespace vorna::windowtest
