// power_cut_fs: a disk that forgets what was not flushed, for the power-cut
// test. It serves one file, `image`, through FUSE (spoken directly on
// /dev/fuse), holds the image in memory and logs in order every write to it
// and every flush of it. A loop device over that file carries a real file
// system (ext4); the loop device turns the block layer's flushes into
// fsync(2) of the file, which arrives here as FUSE_FSYNC. The log thus holds
// exactly what a disk with a volatile write cache was asked to do.
//
// Why a disk and not a file system of files: the kernel sends FUSE_SYNCFS
// only to the FUSE file systems that ask for it (virtiofs); to an ordinary
// daemon a syncfs(2) sends nothing, so a FUSE file system of files cannot
// see the one flush a batch of copies relies on. A block device's flush it
// does see.
//
// The rules of the disk:
//   - a write is acknowledged when it is in the image in memory and its log
//     record is written (both before the reply), so the log's order is the
//     order in which the kernel's writes completed;
//   - a flush (FUSE_FSYNC of the file, or FUSE_SYNCFS if a kernel sends it)
//     makes every write logged before it durable;
//   - nothing else is durable: the mount asks for no write-back cache in the
//     kernel, so every write reaches the log when the loop device issues
//     it, and a write that no flush follows may be lost;
//   - a power cut after the first N records of the log keeps every write
//     before the last flush among them; of the writes after that flush it
//     keeps all, in order (a disk that writes its cache out in order), or,
//     given a seed, a subset chosen by it (a disk that writes its cache out
//     in any order and was cut part-way);
//   - the image keeps its size; discards and other ways to change it but
//     writes are refused, so that nothing changes it outside the log.
// One thread answers the requests one at a time, in the order it reads
// them; it alone owns the image and the log.
//
// Usage:
//   power_cut_fs serve MOUNTPOINT BASE LOG
//       mounts the file system at MOUNTPOINT (root only; the caller makes
//       a mount namespace of its own), whose file `image` starts as a copy
//       of BASE, prints "ready" and closes its standard output once the
//       mount is made, then serves it; it logs to LOG and ends when the
//       mount goes, or when its caller ends
//   power_cut_fs points LOG
//       prints the number of records, then the number of each flush record
//       (counted from 1), one a line
//   power_cut_fs cut BASE LOG N OUT [SEED]
//       writes to OUT the image that a power cut after the first N records
//       leaves, by the rules above
//
// The log is a sequence of records: a byte 'W', the offset (8 bytes) and
// the length (4 bytes) in the machine's order, then the bytes; or a byte
// 'F' alone. With POWER_CUT_FS_OPCODES set, the daemon prints at its end
// how many requests of each opcode it answered: the way to see which
// operations a kernel sends (a syncfs(2) on the mount adds none).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t root_node = FUSE_ROOT_ID;
constexpr std::uint64_t image_node = 2;
constexpr std::string_view image_name = "image";
constexpr std::uint32_t max_write = 1U << 20;  // bytes a FUSE_WRITE may carry

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "power_cut_fs: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: power_cut_fs serve MOUNTPOINT BASE LOG\n"
      "       power_cut_fs points LOG\n"
      "       power_cut_fs cut BASE LOG N OUT [SEED]\n",
      stderr);
  std::exit(2);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::vector<char> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    die(path);
  }
  std::vector<char> bytes;
  std::array<char, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      die(path);
    }
    if (got == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  }
  ::close(fd);
  return bytes;
}

// One record of the log, as read back.
struct Record {
  bool flush = false;
  std::uint64_t offset = 0;
  std::string_view bytes;  // into the log's memory
};

std::vector<Record> parse_log(const std::vector<char>& log) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (at < log.size()) {
    Record record;
    const char kind = log[at++];
    if (kind == 'F') {
      record.flush = true;
    } else {
      std::uint32_t length = 0;
      if (kind != 'W' || log.size() - at < sizeof record.offset + sizeof length) {
        std::fputs("power_cut_fs: the log is damaged\n", stderr);
        std::exit(1);
      }
      std::memcpy(&record.offset, &log[at], sizeof record.offset);
      std::memcpy(&length, &log[at + sizeof record.offset], sizeof length);
      at += sizeof record.offset + sizeof length;
      if (log.size() - at < length) {
        std::fputs("power_cut_fs: the log ends inside a write\n", stderr);
        std::exit(1);
      }
      record.bytes = std::string_view(&log[at], length);
      at += length;
    }
    records.push_back(record);
  }
  return records;
}

// ---- The daemon ----

struct Daemon {
  int fuse = -1;                                   // the /dev/fuse descriptor of the mount
  int log = -1;                                    // the log, appended to in order
  std::vector<char> image;                         // the file's bytes now; its size never changes
  std::map<std::uint32_t, unsigned long> opcodes;  // requests seen, by opcode
};

fuse_attr attributes(std::uint64_t node, const Daemon& daemon) {
  fuse_attr attr{};
  attr.ino = node;
  if (node == root_node) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0600;
    attr.nlink = 1;
    attr.size = daemon.image.size();
    attr.blocks = (attr.size + 511) / 512;
  }
  attr.blksize = 4096;
  return attr;
}

void reply(const Daemon& daemon, std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
  header.error = -error;
  header.unique = unique;
  std::array<iovec, 2> parts = {iovec{&header, sizeof header}, iovec{const_cast<void*>(data), size}};
  // A reply to a request that was interrupted meanwhile fails with ENOENT;
  // the kernel no longer waits for it.
  if (::writev(daemon.fuse, parts.data(), error == 0 && size > 0 ? 2 : 1) < 0 && errno != ENOENT) {
    die("writing a reply to /dev/fuse");
  }
}

template <typename Out>
void reply_with(const Daemon& daemon, std::uint64_t unique, const Out& out) {
  reply(daemon, unique, 0, &out, sizeof out);
}

void log_flush(Daemon& daemon) {
  const char kind = 'F';
  if (!write_all(daemon.log, &kind, 1)) {
    die("writing the log");
  }
}

int log_write(Daemon& daemon, std::uint64_t offset, const char* data, std::uint32_t size) {
  if (offset > daemon.image.size() || size > daemon.image.size() - offset) {
    return EFBIG;  // the image never grows
  }
  constexpr std::size_t head_size = 1 + sizeof(std::uint64_t) + sizeof(std::uint32_t);
  std::array<char, head_size> head{};
  head[0] = 'W';
  std::memcpy(&head[1], &offset, sizeof offset);
  std::memcpy(&head[1 + sizeof offset], &size, sizeof size);
  if (!write_all(daemon.log, head.data(), head.size()) || !write_all(daemon.log, data, size)) {
    die("writing the log");
  }
  std::memcpy(&daemon.image[offset], data, size);
  return 0;
}

// Answers one request; false when the file system is being unmounted.
bool serve_one(Daemon& daemon, const char* request, std::size_t size) {
  fuse_in_header in{};
  if (size < sizeof in) {
    return true;
  }
  std::memcpy(&in, request, sizeof in);
  const char* body = request + sizeof in;
  ++daemon.opcodes[in.opcode];
  const bool known_node = in.nodeid == root_node || in.nodeid == image_node;
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      std::memcpy(&init, body, std::min(sizeof init, size - sizeof in));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      // No FUSE_WRITEBACK_CACHE: every write comes here when it is made.
      out.flags = init.flags & (FUSE_BIG_WRITES | FUSE_MAX_PAGES);
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = max_write;
      out.time_gran = 1;
      out.max_pages = max_write / 4096;
      reply_with(daemon, in.unique, out);
      return true;
    }
    case FUSE_DESTROY:
      reply(daemon, in.unique, 0);
      return false;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return true;  // no reply
    case FUSE_LOOKUP: {
      const std::string_view name(body);
      if (in.nodeid != root_node || name != image_name) {
        reply(daemon, in.unique, ENOENT);
        return true;
      }
      fuse_entry_out out{};
      out.nodeid = image_node;
      out.generation = 1;
      out.entry_valid = 3600;
      out.attr_valid = 3600;
      out.attr = attributes(image_node, daemon);
      reply_with(daemon, in.unique, out);
      return true;
    }
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
      if (!known_node) {
        reply(daemon, in.unique, ENOENT);
        return true;
      }
      if (in.opcode == FUSE_SETATTR) {
        fuse_setattr_in set{};
        std::memcpy(&set, body, std::min(sizeof set, size - sizeof in));
        if ((set.valid & FATTR_SIZE) != 0 && set.size != daemon.image.size()) {
          reply(daemon, in.unique, EPERM);  // the image keeps its size
          return true;
        }
      }
      fuse_attr_out out{};
      out.attr_valid = 3600;
      out.attr = attributes(in.nodeid, daemon);
      reply_with(daemon, in.unique, out);
      return true;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      out.fh = in.nodeid;
      reply_with(daemon, in.unique, out);
      return true;
    }
    case FUSE_READ: {
      fuse_read_in read{};
      std::memcpy(&read, body, std::min(sizeof read, size - sizeof in));
      if (in.nodeid != image_node) {
        reply(daemon, in.unique, EISDIR);
        return true;
      }
      const std::uint64_t start = std::min<std::uint64_t>(read.offset, daemon.image.size());
      const std::uint64_t length = std::min<std::uint64_t>(read.size, daemon.image.size() - start);
      reply(daemon, in.unique, 0, daemon.image.data() + start, length);
      return true;
    }
    case FUSE_WRITE: {
      fuse_write_in write{};
      std::memcpy(&write, body, std::min(sizeof write, size - sizeof in));
      if (in.nodeid != image_node || sizeof in + sizeof write + write.size > size) {
        reply(daemon, in.unique, EINVAL);
        return true;
      }
      const int error = log_write(daemon, write.offset, body + sizeof write, write.size);
      fuse_write_out out{};
      out.size = write.size;
      if (error != 0) {
        reply(daemon, in.unique, error);
      } else {
        reply_with(daemon, in.unique, out);
      }
      return true;
    }
    case FUSE_FSYNC:
    case FUSE_SYNCFS:
      log_flush(daemon);
      reply(daemon, in.unique, 0);
      return true;
    case FUSE_READDIR: {
      // The directory lists its one file.
      fuse_read_in read{};
      std::memcpy(&read, body, std::min(sizeof read, size - sizeof in));
      std::vector<char> out;
      if (read.offset == 0) {
        out.resize(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + image_name.size()));
        fuse_dirent entry{};
        entry.ino = image_node;
        entry.off = 1;
        entry.namelen = image_name.size();
        entry.type = DT_REG;
        std::memcpy(out.data(), &entry, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + FUSE_NAME_OFFSET, image_name.data(), image_name.size());
      }
      reply(daemon, in.unique, 0, out.data(), out.size());
      return true;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.blocks = daemon.image.size() / 4096;
      out.st.files = 2;
      out.st.namelen = 255;
      reply_with(daemon, in.unique, out);
      return true;
    }
    case FUSE_FLUSH:  // a close: nothing to do with durability
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNCDIR:
    case FUSE_ACCESS:
      reply(daemon, in.unique, 0);
      return true;
    case FUSE_FALLOCATE:  // discards and zeroing: refused, so the log holds every change
      reply(daemon, in.unique, EOPNOTSUPP);
      return true;
    default:
      reply(daemon, in.unique, ENOSYS);
      return true;
  }
}

int serve(const char* mountpoint, const char* base, const char* log_path) {
  Daemon daemon;
  daemon.image = read_file(base);
  daemon.log = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (daemon.log < 0) {
    die(log_path);
  }
  daemon.fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (daemon.fuse < 0) {
    die("/dev/fuse");
  }
  const std::string options = "fd=" + std::to_string(daemon.fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("power_cut_fs", mountpoint, "fuse.power_cut_fs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    die(mountpoint);
  }
  // The mount is made; requests wait in the kernel until the daemon reads
  // them. The caller, told so by a line and the end of standard output, may
  // go on at once. The daemon goes with its caller, so that a test killed
  // part-way leaves no daemon behind to keep its mounts.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) {
    die("following the caller");
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (std::puts("ready") == EOF || std::fflush(stdout) != 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    die("telling the caller");
  }
  ::close(null);
  std::vector<char> request(max_write + 64 * 1024);
  for (;;) {
    const ssize_t got = ::read(daemon.fuse, request.data(), request.size());
    if (got < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) {
      continue;
    }
    if (got < 0 && errno == ENODEV) {
      break;  // unmounted
    }
    if (got < 0) {
      die("reading /dev/fuse");
    }
    if (!serve_one(daemon, request.data(), static_cast<std::size_t>(got))) {
      break;
    }
  }
  if (std::getenv("POWER_CUT_FS_OPCODES") != nullptr) {
    for (const auto& [opcode, count] : daemon.opcodes) {
      std::fprintf(stderr, "opcode %u: %lu\n", opcode, count);
    }
  }
  return 0;
}

// ---- Reading the log back ----

int points(const char* log_path) {
  const std::vector<char> log = read_file(log_path);
  const std::vector<Record> records = parse_log(log);
  std::printf("%zu\n", records.size());
  for (std::size_t number = 1; number <= records.size(); ++number) {
    if (records[number - 1].flush) {
      std::printf("%zu\n", number);
    }
  }
  return 0;
}

// Copies the data of `from` to `to` at the same offsets, skipping its holes
// (the test keeps the base image sparse, so that a cut copies little).
void copy_data(int from, int to, const char* path) {
  off_t at = ::lseek(from, 0, SEEK_DATA);
  while (at >= 0) {
    const off_t end = ::lseek(from, at, SEEK_HOLE);
    if (end < 0) {
      die(path);
    }
    for (loff_t in = at, out = at; in < end;) {
      const ssize_t copied = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
      if (copied <= 0) {
        die(path);
      }
    }
    at = ::lseek(from, end, SEEK_DATA);
  }
  if (errno != ENXIO) {
    die(path);
  }
}

int cut(const char* base, const char* log_path, const char* count_text, const char* out_path, const char* seed_text) {
  const std::vector<char> log = read_file(log_path);
  const std::vector<Record> records = parse_log(log);
  char* end = nullptr;
  const unsigned long long count = std::strtoull(count_text, &end, 10);
  if (*end != '\0' || count > records.size()) {
    std::fprintf(stderr, "power_cut_fs: %s: no such point in a log of %zu records\n", count_text, records.size());
    return 2;
  }
  const int in = ::open(base, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (in < 0 || ::fstat(in, &status) != 0) {
    die(base);
  }
  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || ::ftruncate(out, status.st_size) != 0) {
    die(out_path);
  }
  copy_data(in, out, base);
  ::close(in);
  std::size_t flushed = 0;  // records up to the last flush among the first `count`
  for (std::size_t number = 0; number < count; ++number) {
    if (records[number].flush) {
      flushed = number + 1;
    }
  }
  std::mt19937_64 choose(seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : 0);
  for (std::size_t number = 0; number < count; ++number) {
    const Record& record = records[number];
    const bool kept = number < flushed || seed_text == nullptr || (choose() & 1U) != 0;
    if (record.flush || !kept) {
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (record.offset > size || record.bytes.size() > size - record.offset) {
      std::fputs("power_cut_fs: a write beyond the image\n", stderr);
      return 1;
    }
    for (std::size_t done = 0; done < record.bytes.size();) {
      const ssize_t put = ::pwrite(out, record.bytes.data() + done, record.bytes.size() - done,
                                   static_cast<off_t>(record.offset + done));
      if (put <= 0) {
        die(out_path);
      }
      done += static_cast<std::size_t>(put);
    }
  }
  if (::close(out) != 0) {
    die(out_path);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "serve" && argc == 5) {
    return serve(argv[2], argv[3], argv[4]);
  }
  if (command == "points" && argc == 3) {
    return points(argv[2]);
  }
  if (command == "cut" && (argc == 6 || argc == 7)) {
    return cut(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  }
  usage();
}
