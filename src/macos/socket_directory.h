#pragma once
// A directory of root's that holds local sockets, as both daemon listeners set it up: opened once
// without following a link, examined and corrected through that descriptor (so what is checked is
// what is changed), and a listening socket bound inside it through the same descriptor.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tavmin::macos {

class SocketDirectory {
 public:
  // Creates path with mode when nothing is there; an existing entry is left for Open to judge.
  static base::Error Create(const std::string& path, mode_t mode);
  // Opens path as a directory, refusing a symbolic link, and reads its status.
  static base::Result<SocketDirectory> Open(const std::string& path);

  const struct ::stat& status() const { return status_; }
  const std::string& path() const { return path_; }
  // Sets the permission bits through the descriptor and reads the status again.
  base::Error SetMode(mode_t mode);

  // The status of name inside, not following a link; ENOENT when absent.
  base::Result<struct ::stat> Entry(std::string_view name) const;
  base::Error Remove(std::string_view name) const;

  // A listening socket at name, for permissions to give its owner and mode by path at once. A socket
  // file cannot be changed through a descriptor on Linux, so it is bound under umask 077: until
  // permissions has run, nobody but its owner can reach it. The path handed to permissions names
  // the file through this directory's descriptor. On failure nothing is left at name.
  base::Result<base::UniqueFd> Listen(std::string_view name,
                                      const std::function<base::Error(const std::string& path)>& permissions);
  // Removes the socket Listen made, only while name is still that file.
  void RemoveSocket();

 private:
  std::string Through(std::string_view name) const;

  base::UniqueFd fd_;
  struct ::stat status_ {};
  std::string path_;
  std::string socket_name_;
  ino_t socket_inode_ = 0;
};

}  // namespace tavmin::macos
