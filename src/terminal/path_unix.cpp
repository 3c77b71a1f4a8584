// The log files of background commands, created before the shell writes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "terminal/background_log.h"

namespace terminal {

base::Error createBackgroundLog(const std::string& path) {
  // Exclusive and without following links: nobody can plant a file or a link
  // at the name beforehand, and only our user can read what the job writes.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::PathOp("open", path, errno);
  // The umask may have taken bits away; the owner must still be able to write.
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::Error::PathOp("chmod", path, errno);
  ::close(fd);
  return err;
}

}  // namespace terminal
