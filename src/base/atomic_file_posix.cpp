#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"

namespace agent {
namespace {

std::unexpected<Error> osError(const char* op, const std::filesystem::path& p, int err) {
  return fail(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

Result<void> writeAll(int fd, std::string_view bytes, const std::filesystem::path& p) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", p, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  auto r = writeAll(fd, bytes, path);
  if (::close(fd) != 0 && r) return osError("close", path, errno);
  return r;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  auto r = writeAll(fd, bytes, tmp);
  if (r && ::fsync(fd) != 0) r = osError("sync", tmp, errno);
  if (::close(fd) != 0 && r) r = osError("close", tmp, errno);
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = osError("rename", path, errno);
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  // A folder (or a device) in the place of a file is refused here, not met as a read error later.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return osError("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path.string() + ": " +
                (S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a plain file"));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace agent
