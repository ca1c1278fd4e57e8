// The udev monitor's socket for the runner's command, preloaded ahead of libumockdev-preload.
//
// libumockdev-preload turns a uevent netlink socket into a Unix datagram socket, and on bind()
// names it `$UMOCKDEV_DIR/event<descriptor>` after unlinking whatever had that name; the
// testbed sends each uevent to every `event[0-9]*` there. Two processes of one bus whose
// monitors get the same descriptor number meet at the one name: the second unlinks the first's
// socket and binds its own, so the first never hears a board come or go, or, when both unlink
// before either binds, the loser's bind fails with EADDRINUSE and so does its libusb_init. The
// descriptor a program's monitor gets depends on all it has open, the preload library's own
// sockets among them, so nothing outside the program can keep the numbers apart. Here the name
// also carries the process id: `event<pid>-<descriptor>` is the process's own while it lives,
// and a socket left behind by a process that ended is unlinked by the testbed's next uevent
// (it refuses the connection) or by a later process of the same id here.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

// The C library's bind: libumockdev-preload's, the next one, would name the socket itself.
BindFunction c_library_bind() {
  static const BindFunction bind = [] {
    void* library = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return library ? reinterpret_cast<BindFunction>(dlsym(library, "bind")) : nullptr;
  }();
  return bind;
}

BindFunction next_bind() {
  static const auto bind = reinterpret_cast<BindFunction>(dlsym(RTLD_NEXT, "bind"));
  return bind;
}

// A netlink address for a Unix socket: a uevent socket that libumockdev-preload made.
bool umockdev_uevent_socket(int fd, const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_NETLINK) return false;
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

int bind_uevent_socket(int fd, const char* root) {
  const BindFunction bind = c_library_bind();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length = snprintf(address.sun_path, sizeof address.sun_path, "%s/event%d-%d", root,
                              static_cast<int>(getpid()), fd);
  if (bind == nullptr || length < 0 || static_cast<size_t>(length) >= sizeof address.sun_path) {
    errno = bind == nullptr ? ENOSYS : ENAMETOOLONG;
    return -1;
  }
  unlink(address.sun_path);
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  const char* root = getenv("UMOCKDEV_DIR");
  if (root != nullptr && umockdev_uevent_socket(fd, address)) return bind_uevent_socket(fd, root);
  return next_bind()(fd, address, length);
}
