/*
 * Follows drags over the window by hooking Xlib's conversion of client messages. The hook only
 * notes what it saw in g_watch; update() later does the part that needs a server round trip and
 * reports a change. The constructor installs the hook for the first watch only, and owner_ lets
 * that one alone put the earlier converter back.
 */
#include "xdnd.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlibint.h>

namespace vorna::gui {

namespace {

// One window per process: the watch's state lives here, where the Xlib hook reaches it.
struct Watch {
  Display* display = nullptr;
  ::Window window = 0;
  Atom enter = 0, leave = 0, drop = 0, type_list = 0, uri_list = 0;
  Bool (*next)(Display*, XEvent*, xEvent*) = nullptr;
  // What the hook saw; read after the events were taken in.
  bool over = false;
  bool types_pending = false;  // an enter whose types are in the source's XdndTypeList
  ::Window source = 0;
};
Watch g_watch;

Bool on_client_message(Display* d, XEvent* re, xEvent* ev) {
  // The earlier converter goes first because it fills re, which the checks below read. No request
  // is made to the server from here, as Xlib is in the middle of reading events.
  const Bool kept = g_watch.next(d, re, ev);
  if (re->type != ClientMessage || re->xclient.window != g_watch.window || re->xclient.format != 32) return kept;
  const XClientMessageEvent& m = re->xclient;
  if (m.message_type == g_watch.enter) {
    g_watch.source = static_cast<::Window>(m.data.l[0]);
    g_watch.types_pending = (m.data.l[1] & 1) != 0;
    g_watch.over = false;
    // An enter carries up to three types inline, in l[2] to l[4]; bit 0 of l[1] says that there
    // are more.
    for (int i = 2; i < 5; ++i)
      if (static_cast<Atom>(m.data.l[i]) == g_watch.uri_list) g_watch.over = true;
  } else if (m.message_type == g_watch.leave || m.message_type == g_watch.drop) {
    g_watch.over = false;
    g_watch.types_pending = false;
  }
  return kept;
}

bool offers_uri_list(Display* d, ::Window source) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // Reads at most 1024 atoms. Xlib returns format 32 as an array of longs, which is why the data
  // can be read as Atom.
  if (XGetWindowProperty(d, source, g_watch.type_list, 0, 1024, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == g_watch.uri_list;
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

DragWatch::DragWatch(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  if (!d || g_watch.display) return;
  g_watch.display = d;
  g_watch.window = glfwGetX11Window(window);
  g_watch.enter = XInternAtom(d, "XdndEnter", False);
  g_watch.leave = XInternAtom(d, "XdndLeave", False);
  g_watch.drop = XInternAtom(d, "XdndDrop", False);
  g_watch.type_list = XInternAtom(d, "XdndTypeList", False);
  g_watch.uri_list = XInternAtom(d, "text/uri-list", False);
  g_watch.next = XESetWireToEvent(d, ClientMessage, on_client_message);
  owner_ = true;
}

DragWatch::~DragWatch() {
  if (!owner_) return;
  XESetWireToEvent(g_watch.display, ClientMessage, g_watch.next);
  g_watch = Watch{};
}

bool DragWatch::update() {
  if (!owner_) return false;
  if (g_watch.types_pending) {
    // Cleared first, so one enter costs one property read.
    g_watch.types_pending = false;
    g_watch.over = offers_uri_list(g_watch.display, g_watch.source);
  }
  const bool changed = g_watch.over != files_over_;
  files_over_ = g_watch.over;
  return changed;
}

}  // namespace vorna::gui
