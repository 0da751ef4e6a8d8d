// SPDX-License-Identifier: MIT
// The C library entry points this library replaces. Each one serves the emulated
// device and hands every other path and descriptor to the real function.
#include "device.h"
#include "real.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

using namespace fakecam;

namespace {

// What `path` (relative to `dirfd`) is among the emulated names; a relative path
// from another directory is never one.
Name name_at(int dirfd, const char* path) {
  // A null path counts as not ours, which leaves the error to the real function. With an absolute
  // path `dirfd` has no meaning, so it is not looked at.
  if (path == nullptr || (dirfd != AT_FDCWD && path[0] != '/')) return Name{};
  return lookup_name(path);
}

// Only classifies, opens nothing. syscall() asks this before it gives up the caller's original
// arguments.
bool path_is_ours(int dirfd, const char* path) { return name_at(dirfd, path).kind != Name::Kind::other; }

int fail(int error) {
  errno = error;
  return -1;
}

// A stat of an emulated name into *st, following a link when `follow`: 0, or -1 and
// errno. The directories are served too, so that a walk down to the links works.
int stat_name(const Name& name, bool follow, struct stat* st) {
  switch (name.kind) {
    case Name::Kind::other:
    case Name::Kind::gone: return fail(ENOENT);
    case Name::Kind::node: fill_stat(name.minor, st); return 0;
    case Name::Kind::link:
      // A link starts out as its node's stat, which is already the answer when followed. Otherwise
      // type, size and inode are changed to the link's own; the size is the target's length, as
      // lstat reports it.
      fill_stat(name.minor, st);
      if (!follow) {
        st->st_mode = S_IFLNK | 0777;
        st->st_rdev = 0;
        st->st_size = static_cast<off_t>(name.target.size());
        st->st_ino += 0x100;
      }
      return 0;
    case Name::Kind::directory:
      // The node's fields serve as a base, and those that would show a character device are then
      // overwritten.
      fill_stat(0, st);
      st->st_mode = S_IFDIR | 0755;
      st->st_rdev = 0;
      st->st_nlink = 2;
      st->st_ino = 0xfb00;
      return 0;
  }
  return fail(ENOENT);
}

// The stat family: `next` for every path not ours.
template <typename Stat, typename Next>
int stat_any(int dirfd, const char* path, Stat* st, bool follow, Next next) {
  Name name = name_at(dirfd, path);
  if (name.kind == Name::Kind::other) return next();
  // Stat is struct stat or struct stat64. The cast relies on both having one layout, as they do on
  // 64-bit glibc.
  return stat_name(name, follow, reinterpret_cast<struct stat*>(st));
}

// The uevent file is served from memory: the path does not exist here.
int open_uevent(const char* path) {
  int fd = memfd_create("fakecam-uevent", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // The text is made at open, so a reader sees one consistent copy, and a later change needs a new
  // open.
  std::string text = uevent_text(path);
  // The write leaves the file offset at the end, where the caller's first read would find nothing,
  // hence the seek back to 0.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    real::close(fd);
    return -1;
  }
  return fd;
}

// Every open variant ends here. Names of the device go to device_open, uevent paths to a memory
// file, and the rest to the real open or openat.
int open_any(int dirfd, const char* path, int flags, mode_t mode) {
  // The directories are opened by opendir alone (below); open passes them on.
  switch (Name name = name_at(dirfd, path); name.kind) {
    case Name::Kind::other:
    case Name::Kind::directory: break;
    case Name::Kind::link:
      // As the kernel answers when the last component is a link and the caller won't follow it.
      if (flags & O_NOFOLLOW) return fail(ELOOP);
      return device_open(path, flags);
    case Name::Kind::node:
    case Name::Kind::gone: return device_open(path, flags);
  }
  if (is_uevent_path(path)) return open_uevent(path);
  return dirfd == AT_FDCWD ? real::open(path, flags, mode) : real::openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list args) {
  // The mode argument exists only when a file may be created, and reading it otherwise is
  // undefined. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain test
  // of the bits would also match an ordinary O_DIRECTORY open.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

struct statx to_statx(const struct stat& st) {
  struct statx sx;
  // Cleared first, so that fields not set below read as 0 and not as stack contents.
  std::memset(&sx, 0, sizeof sx);
  sx.stx_mask = STATX_BASIC_STATS;
  sx.stx_mode = static_cast<uint16_t>(st.st_mode);
  sx.stx_nlink = static_cast<uint32_t>(st.st_nlink);
  sx.stx_ino = st.st_ino;
  sx.stx_blksize = static_cast<uint32_t>(st.st_blksize);
  // statx carries device numbers split in major and minor, where struct stat packs them in one
  // value.
  sx.stx_rdev_major = major(st.st_rdev);
  sx.stx_rdev_minor = minor(st.st_rdev);
  sx.stx_dev_major = major(st.st_dev);
  sx.stx_dev_minor = minor(st.st_dev);
  return sx;
}

// What poll reports on an unplugged device, as v4l2-dev does for a node whose device
// is unregistered (POLLPRI only when asked, as poll masks it).
short gone_revents(short events) { return static_cast<short>(POLLERR | POLLHUP | (events & POLLPRI)); }

// A capture device is never writable, and one asked for frames reports POLLERR
// until it streams.
short fix_revents(const pollfd& p) {
  // Other descriptors keep what the real poll reported, so this can run over every entry.
  if (!is_device_fd(p.fd)) return p.revents;
  if (device_gone(p.fd)) return gone_revents(p.events);
  // The eventfd underneath polls writable as long as its count has room, so these bits say nothing
  // about the device and are dropped.
  auto revents = static_cast<short>(p.revents & ~(POLLOUT | POLLWRNORM));
  if ((p.events & (POLLIN | POLLRDNORM)) && !device_streaming(p.fd)) revents = static_cast<short>(revents | POLLERR);
  return revents;
}

// poll and ppoll through `wait(fds, n, idle)`, where `idle` asks for no waiting
// (a device asked for frames before it streams has its POLLERR at once). Control
// events show as POLLPRI: each device entry that asks for them is watched through its
// open file's event descriptor, added behind the caller's entries.
template <typename Wait>
int device_poll(pollfd* fds, nfds_t n, Wait wait) {
  bool idle = false;
  std::vector<nfds_t> watched;
  std::vector<pollfd> all;
  for (nfds_t i = 0; i < n; ++i) {
    if (!is_device_fd(fds[i].fd)) continue;
    if (device_gone(fds[i].fd)) {
      // The answer is known already. The real poll still runs, without waiting, so that the other
      // entries get their state too.
      idle = true;
      continue;
    }
    if ((fds[i].events & (POLLIN | POLLRDNORM)) && !device_streaming(fds[i].fd)) idle = true;
    int events = (fds[i].events & POLLPRI) ? device_event_fd(fds[i].fd) : -1;
    if (events < 0) continue;
    // The copy is made only once an entry needs it; otherwise the caller's array goes to the real
    // call directly. The caller's entries come first, so extra entry n + k belongs to watched[k]:
    // with n = 3 and entries 0 and 2 watched, all[3] is for 0 and all[4] for 2.
    if (all.empty()) all.assign(fds, fds + n);
    watched.push_back(i);
    all.push_back(pollfd{events, POLLIN, 0});
  }
  pollfd* asked = all.empty() ? fds : all.data();
  int result = wait(asked, all.empty() ? n : all.size(), idle);
  // The caller's entries stay as they were when the wait fails, as with an interrupted poll.
  if (result < 0) return result;
  if (!all.empty()) {
    // Results come back before POLLPRI is merged in; the other way round this copy would wipe it
    // out.
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
    for (size_t k = 0; k < watched.size(); ++k)
      if (all[n + k].revents & POLLIN) fds[watched[k]].revents = static_cast<short>(fds[watched[k]].revents | POLLPRI);
  }
  // Counted afresh, since the real result includes the added descriptors and misses what
  // fix_revents adds. A device polled for POLLIN before it streams may give 0 from the real call,
  // gets POLLERR here and counts as 1.
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = fix_revents(fds[i]);
    if (fds[i].revents) ++ready;
  }
  return ready;
}

// select and pselect through `wait(nfds, reads, writes, excepts, idle)`. Reading and
// writing see the bare eventfd (README, "Poll"); a device in the exception set waits
// for control events, as on a real device, through its event descriptor in the read
// set. An unplugged device is ready at once in every set it is asked in, as the
// kernel's select reads POLLERR | POLLHUP | POLLPRI.
template <typename Wait>
int device_select(int nfds, fd_set* reads, fd_set* writes, fd_set* excepts, Wait wait) {
  struct Watch {
    int device, events;
  };
  // The sets an unplugged descriptor was asked in, kept because its bits are cleared before the
  // real call and needed after it.
  struct Gone {
    int fd;
    bool in[3];  // asked in reads, writes, excepts
  };
  std::vector<Watch> watched;
  std::vector<Gone> gone;
  fd_set* const sets[] = {reads, writes, excepts};
  for (int fd = 0; fd < nfds; ++fd) {
    // Any of the three sets may be null, so each pointer is tested before FD_ISSET.
    const bool in[3] = {reads && FD_ISSET(fd, reads), writes && FD_ISSET(fd, writes), excepts && FD_ISSET(fd, excepts)};
    if (!(in[0] || in[1] || in[2]) || !is_device_fd(fd)) continue;
    if (device_gone(fd)) {
      gone.push_back(Gone{fd, {in[0], in[1], in[2]}});
      // Taken out so that the real call doesn't report on the bare descriptor; the answer is
      // filled in after the wait.
      for (fd_set* set : sets)
        if (set != nullptr) FD_CLR(fd, set);
      continue;
    }
    int events = in[2] ? device_event_fd(fd) : -1;
    // An fd_set has room for descriptors below FD_SETSIZE only; setting a higher bit would write
    // outside it.
    if (events >= 0 && events < FD_SETSIZE) watched.push_back(Watch{fd, events});
  }
  // A local set, since the event descriptors need a place even when the caller passed no read set.
  fd_set asked_reads;
  if (reads != nullptr) asked_reads = *reads;
  else FD_ZERO(&asked_reads);
  int top = nfds;
  for (const Watch& w : watched) {
    // The device leaves the exception set for the wait, with its event descriptor standing in for
    // it. `excepts` can't be null here, because a device is watched only when it was found in that
    // set.
    FD_CLR(w.device, excepts);
    FD_SET(w.events, &asked_reads);
    // select wants the highest descriptor plus one: with nfds = 6 and an event descriptor 9, top
    // becomes 10.
    top = std::max(top, w.events + 1);
  }
  // The last argument asks for no waiting when an unplugged device is ready at once.
  int result = wait(top, watched.empty() ? reads : &asked_reads, writes, excepts, !gone.empty());
  if (result < 0) return result;
  // Nothing was taken out or added, so the real count stands.
  if (watched.empty() && gone.empty()) return result;
  if (!watched.empty()) {
    for (const Watch& w : watched) {
      // Control events show up as the device in the exception set. The event descriptor is then
      // cleared, so that the caller never gets back a descriptor it didn't ask about.
      if (FD_ISSET(w.events, &asked_reads)) FD_SET(w.device, excepts);
      FD_CLR(w.events, &asked_reads);
    }
    if (reads != nullptr) *reads = asked_reads;
  }
  // Put back in exactly the sets it was asked in; `in` and `sets` share one order.
  for (const Gone& g : gone)
    for (int k = 0; k < 3; ++k)
      if (g.in[k]) FD_SET(g.fd, sets[k]);
  // select counts bits and not descriptors, so one that is ready in two sets adds 2. The real
  // count no longer fits after the changes above.
  int ready = 0;
  for (fd_set* set : sets)
    for (int fd = 0; set != nullptr && fd < nfds; ++fd) ready += FD_ISSET(fd, set) ? 1 : 0;
  return ready;
}

// readlink of an emulated name: a link's target, cut to `size` as the kernel does.
ssize_t readlink_name(const Name& name, char* buf, size_t size) {
  switch (name.kind) {
    case Name::Kind::other:
    case Name::Kind::gone: return fail(ENOENT);
    case Name::Kind::node:
    // What readlink gives for a name that exists but is no link.
    case Name::Kind::directory: return fail(EINVAL);
    case Name::Kind::link: {
      // No terminating zero is written, as with the real call: a 12-byte target read into 8 bytes
      // gives its first 8 and returns 8.
      size_t n = std::min(size, name.target.size());
      std::memcpy(buf, name.target.data(), n);
      return static_cast<ssize_t>(n);
    }
  }
  return fail(ENOENT);
}

// realpath of an emulated name: a link leads to its node's path.
char* realpath_name(const Name& name, const char* path, char* resolved) {
  std::string full;
  switch (name.kind) {
    case Name::Kind::other:
    case Name::Kind::gone: errno = ENOENT; return nullptr;
    case Name::Kind::node:
    case Name::Kind::link: full = name.path; break;
    // The Name is not used for a directory's path; `path` is classified again to tell which of the
    // two it is.
    case Name::Kind::directory: full = directory_of(path) == Directory::v4l ? v4l_dir : by_id_dir; break;
  }
  // `>=` leaves room for the terminating zero in a caller's buffer of PATH_MAX bytes.
  if (full.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Without a buffer the result is allocated, and the caller frees it, as realpath promises.
  if (resolved == nullptr) return strdup(full.c_str());
  std::memcpy(resolved, full.c_str(), full.size() + 1);
  return resolved;
}

// An emulated directory being read: its entries as they were at opendir, handed out
// as glibc's DIR streams hand them out. The pointer given as DIR* is one of these;
// the set says which DIR* are, so that every other stream goes to the C library.
struct Listing {
  // Filled in open_listing and not changed afterwards, because read_listing hands out pointers
  // into it that must hold until closedir.
  std::vector<dirent64> entries;
  size_t next = 0;
};
static_assert(sizeof(dirent) == sizeof(dirent64) && offsetof(dirent, d_name) == offsetof(dirent64, d_name),
              "readdir and readdir64 hand out the same entry");

// Guards the set of listings, not the position inside one: calls on the same stream from several
// threads need the caller's own locking.
std::mutex listings_lock;
std::unordered_set<const void*>& listings() {
  static auto* const all = new std::unordered_set<const void*>;  // calls may arrive during exit
  return *all;
}
// A copy of the set's size that can be read without the lock, so ordinary directory streams cost
// no locking while no emulated directory is open.
std::atomic<int> listing_count{0};

Listing* listing_of(DIR* dir) {
  if (listing_count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> hold(listings_lock);
  // Looks the address up without dereferencing it, so a stream of the C library can be asked about
  // too.
  return listings().count(dir) ? reinterpret_cast<Listing*>(dir) : nullptr;
}

DIR* open_listing(Directory which) {
  auto* listing = new Listing;
  for (const DirectoryEntry& entry : directory_entries(which)) {
    dirent64 e{};
    e.d_ino = 0xfb00 + listing->entries.size();
    // The position behind this entry, the same value telldir gives after reading it: 1 for the
    // first entry.
    e.d_off = static_cast<off64_t>(listing->entries.size() + 1);
    e.d_reclen = sizeof e;
    e.d_type = entry.type;
    std::snprintf(e.d_name, sizeof e.d_name, "%s", entry.name.c_str());
    listing->entries.push_back(e);
  }
  std::lock_guard<std::mutex> hold(listings_lock);
  // Entered before the pointer is handed out; otherwise a readdir on it would go to the C library,
  // which would take it for its own DIR.
  listings().insert(listing);
  listing_count.store(static_cast<int>(listings().size()));
  return reinterpret_cast<DIR*>(listing);
}

dirent64* read_listing(Listing* listing) {
  // Null at the end with errno left alone, which is how readdir tells the end from an error.
  return listing->next < listing->entries.size() ? &listing->entries[listing->next++] : nullptr;
}

}  // namespace

extern "C" {

// The open functions differ only in their signatures: each picks up the optional mode and passes
// on to open_any. AT_FDCWD makes a plain open and an openat take the same path.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_any(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_any(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_any(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_any(dirfd, path, flags, mode);
}

// Fortified programs call these when they pass no mode argument, so there is none to read and 0
// stands in.
int __open_2(const char* path, int flags) { return open_any(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_any(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return open_any(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return open_any(dirfd, path, flags, 0); }

FILE* fopen(const char* path, const char* mode) {
  // The real function is looked up on the first call and kept in the static, here and in the
  // wrappers below.
  static auto* next = real::next<FILE*(const char*, const char*)>("fopen");
  if (is_uevent_path(path)) {
    int fd = open_uevent(path);
    // Read only, whatever `mode` says, since the text is a copy that leads nowhere.
    return fd < 0 ? nullptr : fdopen(fd, "r");
  }
  return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static auto* next = real::next<FILE*(const char*, const char*)>("fopen64");
  if (is_uevent_path(path)) {
    int fd = open_uevent(path);
    return fd < 0 ? nullptr : fdopen(fd, "r");
  }
  return next(path, mode);
}

int close(int fd) { return is_device_fd(fd) ? device_close(fd) : real::close(fd); }

int dup(int fd) {
  // The real copy comes first, as device_dup needs its number and a failed dup must leave nothing
  // recorded.
  int copy = real::dup(fd);
  if (copy >= 0 && is_device_fd(fd)) device_dup(fd, copy);
  return copy;
}

int dup2(int fd, int to) {
  int result = real::dup2(fd, to);
  // With equal descriptors dup2 does nothing, so there is nothing to record either.
  if (result >= 0 && fd != to) {
    if (is_device_fd(fd)) device_dup(fd, to);
    else if (is_device_fd(to)) device_close(to, false);
  }
  return result;
}

int dup3(int fd, int to, int flags) {
  int result = real::dup3(fd, to, flags);
  // No test for equal descriptors as in dup2: dup3 fails on them with EINVAL.
  if (result >= 0) {
    if (is_device_fd(fd)) device_dup(fd, to);
    else if (is_device_fd(to)) device_close(to, false);
  }
  return result;
}

static int fcntl_any(int fd, int cmd, long arg) {
  int result = real::fcntl(fd, cmd, arg);
  // These two commands return a new descriptor, so they need the same record as dup. A failed call
  // or another command leaves the records alone.
  if (result >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && is_device_fd(fd)) device_dup(fd, result);
  return result;
}

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  // A long takes either kind of fcntl argument, an int or a pointer, on 64-bit Linux.
  long arg = va_arg(args, long);
  va_end(args);
  return fcntl_any(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  long arg = va_arg(args, long);
  va_end(args);
  return fcntl_any(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  return is_device_fd(fd) ? device_ioctl(fd, request, arg) : real::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  // Device buffers are mapped through the device layer, because the eventfd underneath can't be
  // mapped.
  return is_device_fd(fd) ? device_mmap(addr, len, prot, flags, fd, offset)
                          : real::mmap(addr, len, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t offset) {
  return mmap(addr, len, prot, flags, fd, offset);
}

int munmap(void* addr, size_t len) {
  // munmap names no descriptor, so device_munmap is told of every range that was unmapped, and
  // only after success: a failed call leaves the mapping in place.
  int result = real::munmap(addr, len);
  if (result == 0) device_munmap(addr, len);
  return result;
}

// No read(): the device offers streaming only, and the descriptor underneath is
// an eventfd whose count must not be consumed.
ssize_t read(int fd, void* buf, size_t len) {
  if (is_device_fd(fd)) {
    errno = EINVAL;
    return -1;
  }
  return real::read(fd, buf, len);
}

// The fortified form adds the buffer's size, already known to the caller's compiler; it goes
// unused and the call takes the same path as read. The other _chk wrappers work alike.
ssize_t __read_chk(int fd, void* buf, size_t len, size_t) { return read(fd, buf, len); }

int stat(const char* path, struct stat* st) noexcept {
  static auto* next = real::next<int(const char*, struct stat*)>("stat");
  // The lambda carries the caller's arguments, so stat_any can serve functions of different
  // signatures. `true` follows links, where the lstat pair passes false.
  return stat_any(AT_FDCWD, path, st, true, [&] { return next(path, st); });
}

int stat64(const char* path, struct stat64* st) noexcept {
  static auto* next = real::next<int(const char*, struct stat64*)>("stat64");
  return stat_any(AT_FDCWD, path, st, true, [&] { return next(path, st); });
}

int lstat(const char* path, struct stat* st) noexcept {
  static auto* next = real::next<int(const char*, struct stat*)>("lstat");
  return stat_any(AT_FDCWD, path, st, false, [&] { return next(path, st); });
}

int lstat64(const char* path, struct stat64* st) noexcept {
  static auto* next = real::next<int(const char*, struct stat64*)>("lstat64");
  return stat_any(AT_FDCWD, path, st, false, [&] { return next(path, st); });
}

int fstat(int fd, struct stat* st) noexcept {
  static auto* next = real::next<int(int, struct stat*)>("fstat");
  // The real fstat would describe the eventfd underneath, so a device descriptor is answered from
  // its minor number.
  if (!is_device_fd(fd)) return next(fd, st);
  fill_stat(fd_minor(fd), st);
  return 0;
}

int fstat64(int fd, struct stat64* st) noexcept {
  static auto* next = real::next<int(int, struct stat64*)>("fstat64");
  if (!is_device_fd(fd)) return next(fd, st);
  fill_stat(fd_minor(fd), reinterpret_cast<struct stat*>(st));
  return 0;
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  static auto* next = real::next<int(int, const char*, struct stat*, int)>("fstatat");
  // With AT_EMPTY_PATH an empty path means `dirfd` itself, so this is an fstat in disguise. It is
  // tested before the name lookup, which knows paths only.
  if ((flags & AT_EMPTY_PATH) && *path == 0 && is_device_fd(dirfd)) {
    fill_stat(fd_minor(dirfd), st);
    return 0;
  }
  return stat_any(dirfd, path, st, !(flags & AT_SYMLINK_NOFOLLOW), [&] { return next(dirfd, path, st, flags); });
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  // One route for both, resting on the shared 64-bit layout; paths that aren't ours end in the
  // real fstatat as well.
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) noexcept {
  static auto* next = real::next<int(int, const char*, int, unsigned, struct statx*)>("statx");
  // Emulated names are answered as a struct stat first and converted at the end, so statx and the
  // stat family agree. `mask` matters only to the real call.
  struct stat st;
  if ((flags & AT_EMPTY_PATH) && *path == 0 && is_device_fd(dirfd)) {
    fill_stat(fd_minor(dirfd), &st);
  } else {
    Name name = name_at(dirfd, path);
    if (name.kind == Name::Kind::other) return next(dirfd, path, flags, mask, sx);
    // stat_name has set errno already.
    if (stat_name(name, !(flags & AT_SYMLINK_NOFOLLOW), &st) != 0) return -1;
  }
  *sx = to_statx(st);
  return 0;
}

// Programs built against glibc before 2.33 call these instead.
int __xstat(int ver, const char* path, struct stat* st) noexcept {
  static auto* next = real::next<int(int, const char*, struct stat*)>("__xstat");
  // `ver` tells the real function which struct layout the caller uses; for an emulated name it is
  // not looked at.
  return stat_any(AT_FDCWD, path, st, true, [&] { return next(ver, path, st); });
}

int __xstat64(int ver, const char* path, struct stat64* st) noexcept {
  static auto* next = real::next<int(int, const char*, struct stat64*)>("__xstat64");
  return stat_any(AT_FDCWD, path, st, true, [&] { return next(ver, path, st); });
}

int __lxstat(int ver, const char* path, struct stat* st) noexcept {
  static auto* next = real::next<int(int, const char*, struct stat*)>("__lxstat");
  return stat_any(AT_FDCWD, path, st, false, [&] { return next(ver, path, st); });
}

int __lxstat64(int ver, const char* path, struct stat64* st) noexcept {
  static auto* next = real::next<int(int, const char*, struct stat64*)>("__lxstat64");
  return stat_any(AT_FDCWD, path, st, false, [&] { return next(ver, path, st); });
}

int __fxstat(int ver, int fd, struct stat* st) noexcept {
  static auto* next = real::next<int(int, int, struct stat*)>("__fxstat");
  if (!is_device_fd(fd)) return next(ver, fd, st);
  fill_stat(fd_minor(fd), st);
  return 0;
}

int __fxstat64(int ver, int fd, struct stat64* st) noexcept {
  static auto* next = real::next<int(int, int, struct stat64*)>("__fxstat64");
  if (!is_device_fd(fd)) return next(ver, fd, st);
  fill_stat(fd_minor(fd), reinterpret_cast<struct stat*>(st));
  return 0;
}

ssize_t readlink(const char* path, char* buf, size_t size) noexcept {
  static auto* next = real::next<ssize_t(const char*, char*, size_t)>("readlink");
  Name name = name_at(AT_FDCWD, path);
  // An emulated name never reaches the real readlink, which would not find it on disk.
  return name.kind == Name::Kind::other ? next(path, buf, size) : readlink_name(name, buf, size);
}

ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) noexcept {
  static auto* next = real::next<ssize_t(int, const char*, char*, size_t)>("readlinkat");
  Name name = name_at(dirfd, path);
  return name.kind == Name::Kind::other ? next(dirfd, path, buf, size) : readlink_name(name, buf, size);
}

ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t) noexcept { return readlink(path, buf, size); }
ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size, size_t) noexcept {
  return readlinkat(dirfd, path, buf, size);
}

// glibc's realpath reads links through its own internal readlink, which the one
// above does not replace.
char* realpath(const char* path, char* resolved) noexcept {
  static auto* next = real::next<char*(const char*, char*)>("realpath");
  Name name = name_at(AT_FDCWD, path);
  return name.kind == Name::Kind::other ? next(path, resolved) : realpath_name(name, path, resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t) noexcept { return realpath(path, resolved); }

// Defined by glibc as realpath with a null buffer, so the caller frees the result.
char* canonicalize_file_name(const char* path) noexcept { return realpath(path, nullptr); }

DIR* opendir(const char* path) {
  static auto* next = real::next<DIR*(const char*)>("opendir");
  Name name = name_at(AT_FDCWD, path);
  switch (name.kind) {
    case Name::Kind::other: return next(path);
    // The only way to an emulated directory: the listing made here travels as a DIR* through the
    // functions below.
    case Name::Kind::directory: return open_listing(directory_of(path));
    case Name::Kind::gone: errno = ENOENT; return nullptr;
    case Name::Kind::node:
    // The name exists but is no directory, and a link leads to a device node, so both get ENOTDIR.
    case Name::Kind::link: errno = ENOTDIR; return nullptr;
  }
  return nullptr;
}

dirent* readdir(DIR* dir) {
  static auto* next = real::next<dirent*(DIR*)>("readdir");
  Listing* listing = listing_of(dir);
  // The cast holds because of the static_assert on the two entry types.
  return listing ? reinterpret_cast<dirent*>(read_listing(listing)) : next(dir);
}

dirent64* readdir64(DIR* dir) {
  static auto* next = real::next<dirent64*(DIR*)>("readdir64");
  Listing* listing = listing_of(dir);
  return listing ? read_listing(listing) : next(dir);
}

int closedir(DIR* dir) {
  static auto* next = real::next<int(DIR*)>("closedir");
  Listing* listing = listing_of(dir);
  if (listing == nullptr) return next(dir);
  {
    std::lock_guard<std::mutex> hold(listings_lock);
    // Leaves the set before it is deleted; otherwise the allocator could give the address to a
    // real DIR that would then be taken for a listing.
    listings().erase(listing);
    listing_count.store(static_cast<int>(listings().size()));
  }
  delete listing;
  return 0;
}

// An emulated directory has no descriptor, which POSIX lets dirfd say.
int dirfd(DIR* dir) noexcept {
  static auto* next = real::next<int(DIR*)>("dirfd");
  return listing_of(dir) ? fail(ENOTSUP) : next(dir);
}

void rewinddir(DIR* dir) noexcept {
  static auto* next = real::next<void(DIR*)>("rewinddir");
  if (Listing* listing = listing_of(dir)) listing->next = 0;
  else next(dir);
}

long telldir(DIR* dir) noexcept {
  static auto* next = real::next<long(DIR*)>("telldir");
  Listing* listing = listing_of(dir);
  // The position is simply the index of the next entry, which seekdir takes back.
  return listing ? static_cast<long>(listing->next) : next(dir);
}

void seekdir(DIR* dir, long at) noexcept {
  static auto* next = real::next<void(DIR*, long)>("seekdir");
  if (Listing* listing = listing_of(dir)) {
    // Kept within the entries: with 4 of them, -3 goes to 0 and 100 to 4, where the next read
    // reports the end.
    listing->next = std::min(static_cast<size_t>(std::max(at, 0l)), listing->entries.size());
  } else {
    next(dir, at);
  }
}

int poll(pollfd* fds, nfds_t n, int timeout) {
  static auto* next = real::next<int(pollfd*, nfds_t, int)>("poll");
  return device_poll(fds, n, [&](pollfd* asked, nfds_t count, bool idle) {
    // `idle` turns the wait into a mere look, since device_poll already has something to report.
    return next(asked, count, idle ? 0 : timeout);
  });
}

int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t) { return poll(fds, n, timeout); }

int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  static auto* next = real::next<int(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
  static const timespec zero{0, 0};
  return device_poll(fds, n, [&](pollfd* asked, nfds_t count, bool idle) {
    // The signal mask goes through unchanged, so the swap of masks stays atomic with the wait, as
    // ppoll promises.
    return next(asked, count, idle ? &zero : timeout, mask);
  });
}

int __ppoll_chk(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask, size_t) {
  return ppoll(fds, n, timeout, mask);
}

int select(int nfds, fd_set* reads, fd_set* writes, fd_set* excepts, timeval* timeout) {
  static auto* next = real::next<int(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
  return device_select(nfds, reads, writes, excepts, [&](int top, fd_set* r, fd_set* w, fd_set* e, bool idle) {
    // Not a shared constant as in pselect, because Linux select writes the time left into its
    // timeval.
    timeval zero{0, 0};
    return next(top, r, w, e, idle ? &zero : timeout);
  });
}

int pselect(int nfds, fd_set* reads, fd_set* writes, fd_set* excepts, const timespec* timeout,
            const sigset_t* mask) {
  static auto* next = real::next<int(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
  static const timespec zero{0, 0};
  return device_select(nfds, reads, writes, excepts, [&](int top, fd_set* r, fd_set* w, fd_set* e, bool idle) {
    return next(top, r, w, e, idle ? &zero : timeout, mask);
  });
}

// libv4l2 (GST_V4L2_USE_LIBV4L2=1) talks to the kernel through syscall().
long syscall(long number, ...) {
  static auto* next = real::next<long(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  // Takes six arguments whatever the call uses, as the number alone doesn't say how many were
  // passed.
  for (long& v : a) v = va_arg(args, long);
  va_end(args);
  // The first argument is the descriptor in most of the calls handled here. For mmap it is the
  // fifth, a[4], and for munmap and open a[0] is a pointer, so those don't use `fd`.
  auto fd = static_cast<int>(a[0]);
  switch (number) {
    case SYS_ioctl:
      if (is_device_fd(fd)) return device_ioctl(fd, static_cast<unsigned long>(a[1]), reinterpret_cast<void*>(a[2]));
      break;
    case SYS_mmap:
      if (is_device_fd(static_cast<int>(a[4]))) {
        void* p = device_mmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]), static_cast<int>(a[2]),
                              static_cast<int>(a[3]), static_cast<int>(a[4]), static_cast<off_t>(a[5]));
        // The system call convention: failure is -1 with errno set, and success is the address as
        // a number.
        return p == MAP_FAILED ? -1 : reinterpret_cast<long>(p);
      }
      break;
    // Sent on for every address, as munmap itself does both the real call and the device's
    // bookkeeping.
    case SYS_munmap: return munmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]));
    case SYS_close:
      if (is_device_fd(fd)) return device_close(fd);
      break;
    case SYS_read:
      if (is_device_fd(fd)) return read(fd, reinterpret_cast<void*>(a[1]), static_cast<size_t>(a[2]));
      break;
    case SYS_open:
      // Other paths go on to the real call below with their mode intact, whereas open_any gets a
      // mode of 0 here; an emulated name creates no file and needs none.
      if (path_is_ours(AT_FDCWD, reinterpret_cast<const char*>(a[0])))
        return open_any(AT_FDCWD, reinterpret_cast<const char*>(a[0]), static_cast<int>(a[1]), 0);
      break;
    case SYS_openat:
      if (path_is_ours(fd, reinterpret_cast<const char*>(a[1])))
        return open_any(fd, reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]), 0);
      break;
    default:
      break;
  }
  // Everything not answered above goes on with all six values; the kernel looks only at those the
  // call defines.
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
